#include "core/receiver_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace core {
namespace {

std::mutex g_aspect_mutex;
std::optional<double> g_aspect;

common::Outcome missing() { return std::unexpected(std::string(kReceiverWindowMissing)); }

}  // namespace

std::int32_t clamp_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

ReceiverWorkArea work_area_of(const Monitor& m, double menu_bar_height) {
  const double s = std::max(m.scale_factor, 0.5);
  ReceiverWorkArea a;
  a.work_width = double(m.work_width) / s;
  a.work_height = double(m.work_height) / s;
  a.scale_factor = s;
  a.monitor_width = double(m.width) / s;
  a.monitor_height = double(m.height) / s;
  a.menu_bar_height = menu_bar_height;
  a.work_x = m.work_x;
  a.work_y = m.work_y;
  a.monitor_x = m.x;
  a.monitor_y = m.y;
  return a;
}

ReceiverWorkArea receiver_work_area(Host& app) {
  auto& w = app.windows();
  std::optional<Monitor> monitor;
  if (w.exists(kReceiverWindow)) monitor = w.current_monitor(kReceiverWindow);
  if (!monitor) monitor = w.primary_monitor();
  if (!monitor) return ReceiverWorkArea{};
  return work_area_of(*monitor, w.menu_bar_height());
}

void remember_content_aspect(std::optional<double> aspect) {
  if (!aspect || !std::isfinite(*aspect) || *aspect <= 0) return;
  std::lock_guard lock(g_aspect_mutex);
  g_aspect = *aspect;
}
std::optional<double> remembered_content_aspect() {
  std::lock_guard lock(g_aspect_mutex);
  return g_aspect;
}
void forget_content_aspect() {
  std::lock_guard lock(g_aspect_mutex);
  g_aspect.reset();
}

LogicalSize receiver_target_size(const ReceiverWorkArea& area, bool vertical_fullscreen, bool landscape, bool keys,
                                 std::optional<double> remembered) {
  if (vertical_fullscreen) {
    double a = kPhoneAspect;
    if (remembered && std::isfinite(*remembered) && *remembered >= 0.2 && *remembered <= 3.0) a = *remembered;
    const double h = std::round(std::max(area.monitor_height - area.menu_bar_height, kMinLongSide));
    return {std::round(a * h), h};
  }
  const double k = keys ? kKeysShownHeight : kKeysHiddenHeight;
  if (landscape) {
    const double p = std::round(std::max(area.work_width - kSideMargin - kReserve, kMinLongSide));
    return {p + kSideMargin, std::round(kPhoneAspect * p) + k};
  }
  const double p = std::round(std::max(area.work_height - k - kReserve, kMinLongSide));
  return {std::round(kPhoneAspect * p) + kSideMargin, p + k};
}

LogicalSize new_receiver_window_size(const ReceiverWorkArea& area) {
  const double h = std::round(std::max(area.work_height - kKeysHiddenHeight - kReserve, kMinLongSide));
  return {std::round(kPhoneAspect * h) + kSideMargin, h + kKeysHiddenHeight};
}

std::expected<void, std::string> place_receiver_window(Host& app, bool vertical_fullscreen, bool landscape,
                                                       bool keys) {
  auto& w = app.windows();
  const auto target = receiver_target_size(receiver_work_area(app), vertical_fullscreen, landscape, keys,
                                           remembered_content_aspect());
  auto old_size = w.outer_size(kReceiverWindow);
  if (!old_size) return std::unexpected(old_size.error());
  auto old_pos = w.outer_position(kReceiverWindow);
  if (!old_pos) return std::unexpected(old_pos.error());
  if (auto r = w.set_inner_size(kReceiverWindow, target.width, target.height); !r) return r;
  auto new_size = w.outer_size(kReceiverWindow);
  if (!new_size) return std::unexpected(new_size.error());
  PhysicalPosition pos;
  if (vertical_fullscreen) {
    const auto area = receiver_work_area(app);
    pos.x = clamp_i32(double(area.monitor_x) +
                      std::round((area.monitor_width * area.scale_factor - double(new_size->width)) * 0.5));
    pos.y = clamp_i32(double(area.monitor_y) + std::round(area.menu_bar_height * area.scale_factor));
  } else {
    // Keep the centre; halves truncated toward zero as 32-bit integers.
    const auto dw = static_cast<std::int32_t>(old_size->width - new_size->width);
    const auto dh = static_cast<std::int32_t>(old_size->height - new_size->height);
    pos.x = clamp_i32(double(old_pos->x) + double(dw / 2));
    pos.y = clamp_i32(double(old_pos->y) + double(dh / 2));
  }
  return w.set_outer_position(kReceiverWindow, pos);
}

namespace {

common::Outcome reply(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

bool in_native_fullscreen(WindowSystem& w) {
  auto fs = w.is_fullscreen(kReceiverWindow);
  return fs && *fs;  // unreadable counts as not full screen
}

}  // namespace

common::Outcome apply_receiver_window_orientation(Host& app, bool landscape, std::optional<double> aspect) {
  auto& w = app.windows();
  if (!w.exists(kReceiverWindow)) return missing();
  if (in_native_fullscreen(w)) return nullptr;
  remember_content_aspect(aspect);
  RECEIVER_LANDSCAPE.store(landscape);
  return reply(place_receiver_window(app, RECEIVER_VERTICAL_FULLSCREEN.load(), landscape, RECEIVER_KEYS_VISIBLE.load()));
}

common::Outcome apply_receiver_vertical_fullscreen(Host& app, bool fullscreen, std::optional<double> aspect) {
  auto& w = app.windows();
  if (!w.exists(kReceiverWindow)) return missing();
  if (in_native_fullscreen(w)) return nullptr;
  remember_content_aspect(aspect);
  RECEIVER_VERTICAL_FULLSCREEN.store(fullscreen);
  return reply(place_receiver_window(app, fullscreen, RECEIVER_LANDSCAPE.load(), RECEIVER_KEYS_VISIBLE.load()));
}

common::Outcome apply_receiver_window_chrome(Host& app, bool show_keys) {
  auto& w = app.windows();
  if (!w.exists(kReceiverWindow)) return missing();
  if (in_native_fullscreen(w)) return nullptr;
  const bool previous = RECEIVER_KEYS_VISIBLE.exchange(show_keys);
  if (previous == show_keys) return nullptr;
  if (RECEIVER_VERTICAL_FULLSCREEN.load()) return nullptr;
  const double s = w.scale_factor(kReceiverWindow).value_or(1.0);
  auto inner = w.inner_size(kReceiverWindow);
  if (!inner) return std::unexpected(inner.error());
  auto pos = w.outer_position(kReceiverWindow);
  if (!pos) return std::unexpected(pos.error());
  const double step_new = show_keys ? 30 : 13;
  const double step_old = previous ? 30 : 13;
  if (auto r = w.set_inner_size(kReceiverWindow, double(inner->width) / s,
                                double(inner->height) / s + step_new - step_old);
      !r)
    return std::unexpected(r.error());
  (void)w.set_outer_position(kReceiverWindow, *pos);  // keep the top-left corner
  return nullptr;
}

common::Outcome apply_receiver_window_always_on_top(Host& app, bool enabled) {
  auto& w = app.windows();
  if (!w.exists(kReceiverWindow)) return missing();
  return reply(w.set_always_on_top(kReceiverWindow, enabled));
}

common::Outcome apply_receiver_window_shape(Host&, std::int32_t) { return nullptr; }

common::Outcome set_receiver_fullscreen(Host& app, bool fullscreen) {
  auto& w = app.windows();
  if (!w.exists(kReceiverWindow)) return missing();
  return reply(w.set_fullscreen(kReceiverWindow, fullscreen));
}

common::Outcome get_receiver_window_state(Host& app) {
  auto& w = app.windows();
  if (!w.exists(kReceiverWindow)) return missing();
  nlohmann::ordered_json state;
  state["fullscreen"] = w.is_fullscreen(kReceiverWindow).value_or(false);
  state["verticalFullscreen"] = RECEIVER_VERTICAL_FULLSCREEN.load();
  return state;
}

}  // namespace core
