#include "receiver/services.hpp"

#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "receiver/commands.hpp"
#include "receiver/control_state.hpp"
#include "receiver/media/surface.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace receiver::commands {

using common::debug_flag;

namespace log = common::logging;
using tcp_server::ControlChannelState;
using tcp_server::ControlHandle;

namespace {

constexpr std::string_view kNotEnabled = "反控尚未开启";

// The control record is reached through the receiver's lock, then used
// under its own; the two are never held together.
ControlHandle control_of(ReceiverState& state) {
  std::lock_guard l(state.mutex);
  return state.control;
}

media::BackendHandle backend_of(ReceiverState& state) {
  std::lock_guard l(state.mutex);
  return state.media_backend;
}

bool remote_enabled(const ControlHandle& c) {
  std::lock_guard l(c->mutex);
  return c->remote_enabled;
}

Outcome sent(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}


}  // namespace

// ---- mute -------------------------------------------------------------------------------------

void mute_receiver_audio(const ReceiverHandle& state) {
  if (!state) return;
  std::lock_guard l(state->mutex);
  if (state->media_backend) state->media_backend->set_muted(true);
}

void restore_receiver_audio(const ReceiverHandle& state) {
  if (!state) return;
  std::lock_guard l(state->mutex);
  if (state->media_backend) state->media_backend->set_muted(RECEIVER_USER_MUTED.load());
}

Outcome set_receiver_muted(ReceiverState& state, bool muted) {
  RECEIVER_USER_MUTED.store(muted);
  std::lock_guard l(state.mutex);
  if (state.media_backend) state.media_backend->set_muted(muted);
  return nullptr;
}

// ---- the window's media side ----------------------------------------------------------------------

awaitable<Outcome> get_receiver_pointer_state(host::Host&, ReceiverHandle) {
  co_return media::receiver_pointer_state_json();
}

awaitable<Outcome> get_receiver_video_size(ReceiverHandle state) {
  media::BackendHandle backend;
  if (state) backend = backend_of(*state);
  if (!backend) co_return nullptr;
  co_return media::video_size_json(backend->video_content_bounds());
}

Outcome update_receiver_video_surface(host::Host&, ReceiverState&, std::int32_t x, std::int32_t y,
                                      std::int32_t width, std::int32_t height, bool visible,
                                      const std::vector<Cutout>& cutouts, std::optional<std::int32_t> radius) {
  media::VideoSurface s;
  s.x = x;
  s.y = y;
  s.width = width;
  s.height = height;
  s.visible = visible;
  for (const auto& c : cutouts) s.cutouts.push_back({c.x, c.y, c.width, c.height});
  s.radius = radius;
  media::update_video_surface(s);
  return nullptr;
}

Outcome grab_receiver_window_focus(host::Host& app) {
  if (!app.windows().exists("phone-receiver-window"))
    return std::unexpected(std::string("phone receiver window is not available"));
  // Un-minimised only: a window the user hid stays hidden.
  (void)app.windows().unminimize("phone-receiver-window");
  if (auto r = app.windows().set_focus("phone-receiver-window"); !r) return std::unexpected(r.error());
  return nullptr;
}

awaitable<Outcome> get_receiver_status(ReceiverHandle state) {
  if (!state) co_return to_json(ReceiverStatus{});
  ReceiverStatus copy;
  {
    std::lock_guard l(state->mutex);
    copy = state->status;
  }
  co_return to_json(copy);
}

// ---- remote control -----------------------------------------------------------------------------

Outcome get_receiver_remote_control_status(ReceiverState& state) {
  const auto c = control_of(state);
  std::lock_guard l(c->mutex);
  nlohmann::ordered_json j;
  j["connected"] = c->outgoing.has_value();
  j["authenticated"] = c->authenticated;
  j["enabled"] = c->remote_enabled;
  j["accessibilityEnabled"] = c->accessibility_enabled;
  j["imeEnabled"] = c->ime_enabled;
  j["imeSelected"] = c->ime_selected;
  if (c->text_state) {
    nlohmann::ordered_json t;
    t["focused"] = c->text_state->focused;
    t["text"] = c->text_state->text;
    t["cursor"] = c->text_state->cursor;
    j["textState"] = std::move(t);
  } else {
    j["textState"] = nullptr;
  }
  j["textStateRevision"] = c->text_state_revision;
  j["error"] = c->error ? nlohmann::ordered_json(*c->error) : nlohmann::ordered_json(nullptr);
  j["errorOperation"] = c->error_operation ? nlohmann::ordered_json(*c->error_operation) : nlohmann::ordered_json(nullptr);
  j["lastTouchSeq"] = c->last_touch_seq;
  j["lastTouchStatus"] = c->last_touch_status;
  return j;
}

Outcome set_receiver_remote_control_enabled(ReceiverState& state, bool enabled) {
  const auto c = control_of(state);
  {
    std::lock_guard l(c->mutex);
    log::info(kTarget, fmt::format("[Tidelink Control] set remote enabled={} connected={} authenticated={} "
                                   "accessibility_enabled={}",
                                   debug_flag(enabled), debug_flag(c->outgoing.has_value()),
                                   debug_flag(c->authenticated), debug_flag(c->accessibility_enabled)));
    if (!c->outgoing || !c->authenticated) return std::unexpected(std::string("手机反控通道尚未就绪，请重新开始镜像"));
    if (enabled && !c->accessibility_enabled) return std::unexpected(std::string("请先在手机上开启“青禾反控辅助服务”"));
  }
  // Switching off lifts a finger still down on the phone first.
  if (!enabled && remote_enabled(c))
    if (auto r = tcp_server::send_control_message(c, R"({"action":"cancel","seq":0,"type":"touch","x":0,"y":0})"); !r)
      return std::unexpected(r.error());
  nlohmann::json msg{{"type", "control_enable"}, {"enabled", enabled}};
  if (auto r = tcp_server::send_control_message(c, msg.dump()); !r) return std::unexpected(r.error());
  std::lock_guard l(c->mutex);
  c->remote_enabled = enabled;
  c->remote_wanted = enabled;
  return nullptr;
}

Outcome send_receiver_touch_event(ReceiverState& state, const std::string& action, double x, double y,
                                  std::uint64_t seq) {
  if (action != "down" && action != "move" && action != "up" && action != "cancel")
    return std::unexpected(std::string("无效的触摸动作"));
  const auto c = control_of(state);
  if (!remote_enabled(c)) return std::unexpected(std::string(kNotEnabled));
  if (action != "move")
    log::info(kTarget, fmt::format("[Tidelink Control] sending touch seq={} action={} x={:.4f} y={:.4f}", seq, action,
                                   x, y));
  const auto clamp01 = [](double v) { return std::clamp(v, 0.0, 1.0); };
  nlohmann::json msg{{"action", action}, {"seq", seq}, {"type", "touch"}, {"x", clamp01(x)}, {"y", clamp01(y)}};
  return sent(tcp_server::send_control_message(c, msg.dump()));
}

Outcome send_receiver_key(ReceiverState& state, const std::string& key, std::uint64_t seq) {
  if (key != "back" && key != "home" && key != "enter") return std::unexpected(std::string("无效的按键"));
  const auto c = control_of(state);
  if (!remote_enabled(c)) return std::unexpected(std::string(kNotEnabled));
  log::info(kTarget, fmt::format("[Tidelink Control] sending key seq={} key={}", seq, key));
  nlohmann::json msg{{"key", key}, {"seq", seq}, {"type", "key"}};
  return sent(tcp_server::send_control_message(c, msg.dump()));
}

Outcome send_receiver_text(ReceiverState& state, const std::string& text, std::uint64_t seq,
                           std::optional<std::int32_t> cursor, bool replace_all, bool submit) {
  if (text.empty() && !replace_all) return nullptr;
  const auto c = control_of(state);
  if (!remote_enabled(c)) return std::unexpected(std::string(kNotEnabled));
  nlohmann::json msg{{"replaceAll", replace_all}, {"seq", seq}, {"submit", submit}, {"text", text}, {"type", "text"}};
  if (cursor) msg["cursor"] = std::max(*cursor, 0);
  return sent(tcp_server::send_control_message(c, msg.dump()));
}

// ---- service ------------------------------------------------------------------------------------

awaitable<Outcome> start_receiver(host::Host& app, ReceiverHandle state) {
  auto starting = start_receiver_with_state(app, std::move(state));
  auto r = co_await std::move(starting);
  if (!r) co_return std::unexpected(r.error());
  co_return nullptr;
}

awaitable<Outcome> stop_receiver(host::Host& app, ReceiverHandle state) {
  auto stopping = stop_receiver_with_state(app, std::move(state));
  (void)co_await std::move(stopping);
  co_return nullptr;
}

}  // namespace receiver::commands
