// Pointer sampling for the receiver window: the overlay swallows clicks on the
// picture, so the interface polls the system pointer and buttons (through
// xcb, relative to the receiver window) and the wheel movement the overlay
// gathered.
#include "receiver/media/internal.hpp"
#include "receiver/media/surface.hpp"

#include <nlohmann/json.hpp>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace receiver::media {
namespace {

using macos::Clock;

std::mutex g_scroll_mutex;  // SCROLL_ACC
double g_scroll_x = 0, g_scroll_y = 0;
std::mutex g_take_mutex;  // LAST_TAKE
std::optional<Clock::time_point> g_last_take;
std::atomic<bool> g_prev_left_down{false};  // POINTER_PREV_LEFT_DOWN
// Edges the overlay saw since the last sample: a click shorter than the
// poll interval leaves no trace in the button state the sample reads.
std::atomic<bool> g_left_press_seen{false}, g_left_release_seen{false};

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::trunc(v), double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

// One connection for the process; xcb is safe to share between threads.
xcb_connection_t* x_connection() {
  static std::mutex m;
  static xcb_connection_t* c = nullptr;
  std::lock_guard l(m);
  if (c && xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    c = nullptr;
  }
  if (!c) {
    c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      c = nullptr;
    }
  }
  return c;
}

}  // namespace

PhonePoint map_to_phone(const host::OverlayRect& r, double px, double py, std::int32_t cw, std::int32_t ch) {
  PhonePoint out;
  if (cw <= 0 || ch <= 0) return out;
  const double W = r.width, H = r.height;
  double k = W / cw;
  const double k2 = H / ch;
  if (std::isnan(k) || k2 < k) k = k2;
  const double dw = cw * k, dh = ch * k;
  const double rx = px - r.x - (W - dw) / 2, ry = py - r.y - (H - dh) / 2;
  out.inside = rx >= 0 && rx < dw && ry >= 0 && ry < dh;
  out.x = std::clamp(rx / dw, 0.0, 1.0);
  out.y = std::clamp(ry / dh, 0.0, 1.0);
  if (std::isnan(out.x)) out.x = 0;
  if (std::isnan(out.y)) out.y = 0;
  return out;
}

void note_left_button(bool down) { (down ? g_left_press_seen : g_left_release_seen).store(true); }

void add_scroll(double dx, double dy) {
  std::lock_guard l(g_scroll_mutex);
  g_scroll_x += dx;
  g_scroll_y += dy;
}

std::pair<std::int32_t, std::int32_t> take_scroll_deltas() {
  std::lock_guard l(g_scroll_mutex);
  const auto t = Clock::now();
  {
    std::lock_guard l2(g_take_mutex);
    if (g_last_take && std::max(t - *g_last_take, Clock::duration::zero()) < std::chrono::milliseconds(800)) {
      g_scroll_x = g_scroll_y = 0;
      return {0, 0};
    }
  }
  const double sx = std::trunc(g_scroll_x / 10), sy = std::trunc(g_scroll_y / 10);
  g_scroll_x = (g_scroll_x / 10 - sx) * 10;
  g_scroll_y = (g_scroll_y / 10 - sy) * 10;
  const std::int32_t vertical = to_i32(sy * 120), horizontal = to_i32(sx * 120);
  if (vertical || horizontal) {
    std::lock_guard l2(g_take_mutex);
    g_last_take = t;
  }
  auto neg = [](std::int32_t v) { return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -v; };
  return {neg(vertical), neg(horizontal)};
}

std::optional<PointerSample> sample_receiver_pointer() {
  auto host = macos::overlay_host();
  if (!host) return std::nullopt;
  const auto stage = host->pointer_stage();
  if (!stage || stage->rect.width < 1 || stage->rect.height < 1 || !stage->native_window) return std::nullopt;
  xcb_connection_t* c = x_connection();
  if (!c) return std::nullopt;
  xcb_generic_error_t* err = nullptr;
  auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, stage->native_window), &err);
  free(err);
  if (!reply) return std::nullopt;
  PointerSample s;
  const double scale = std::max(stage->scale, 1.0);
  s.global_x = reply->root_x / scale;
  s.global_y = reply->root_y / scale;
  // X reports the position in the window's own pixels: physical already.
  s.x = to_i32(reply->win_x);
  s.y = to_i32(reply->win_y);
  const std::uint16_t mask = reply->mask;
  free(reply);
  s.left_down = mask & XCB_BUTTON_MASK_1;
  s.middle_down = mask & XCB_BUTTON_MASK_2;
  s.right_down = mask & XCB_BUTTON_MASK_3;
  const bool prev = g_prev_left_down.exchange(s.left_down);
  const bool pressed_between = g_left_press_seen.exchange(false);
  const bool released_between = g_left_release_seen.exchange(false);
  s.left_pressed = !prev && (s.left_down || pressed_between);
  // A press and release both since the last sample: pressed and released at once.
  s.left_released = prev ? !s.left_down : (pressed_between && released_between && !s.left_down);
  const auto bounds = macos::current_content_bounds();
  if (bounds && bounds->content_width > 0 && bounds->content_height > 0) {
    const auto p = map_to_phone(stage->rect, s.x, s.y, bounds->content_width, bounds->content_height);
    s.phone_x = p.x;
    s.phone_y = p.y;
    s.inside_phone = p.inside;
  }
  return s;
}

nlohmann::ordered_json receiver_pointer_state_json() {
  PointerSample s;
  std::pair<std::int32_t, std::int32_t> wheel{0, 0};
  if (auto sample = sample_receiver_pointer()) {
    s = *sample;
    wheel = take_scroll_deltas();
  }
  nlohmann::ordered_json j;
  j["x"] = s.x;
  j["y"] = s.y;
  j["leftDown"] = s.left_down;
  j["leftPressed"] = s.left_pressed;
  j["leftReleased"] = s.left_released;
  j["rightPressed"] = s.right_down;
  j["middlePressed"] = s.middle_down;
  j["surfacePressed"] = s.left_pressed && s.inside_phone;
  j["surfaceReleased"] = s.left_released && s.inside_phone;
  j["insidePhone"] = s.inside_phone;
  j["phoneX"] = s.phone_x;
  j["phoneY"] = s.phone_y;
  j["globalX"] = s.global_x;
  j["globalY"] = s.global_y;
  j["wheelDelta"] = wheel.first;
  j["wheelDx"] = wheel.second;
  return j;
}

nlohmann::ordered_json video_size_json(const std::optional<VideoContentBounds>& b) {
  if (!b) return nullptr;
  nlohmann::ordered_json j;
  j["frameWidth"] = b->frame_width;
  j["frameHeight"] = b->frame_height;
  j["contentX"] = b->content_x;
  j["contentY"] = b->content_y;
  j["contentWidth"] = b->content_width;
  j["contentHeight"] = b->content_height;
  return j;
}

void update_video_surface(const VideoSurface& s, std::string_view label) {
  auto host = macos::overlay_host();
  if (!host) return;
  host::SurfaceRequest r;
  r.window_label = std::string(label);
  r.rect = {s.x, s.y, s.width, s.height};
  r.visible = s.visible;
  for (auto& c : s.cutouts) r.cutouts.push_back({c.x, c.y, c.width, c.height});
  r.radius = s.radius;
  host->update_surface(std::move(r));
}

}  // namespace receiver::media
