#include "receiver/services.hpp"

#include "common/log.hpp"
#include "receiver/commands.hpp"

namespace receiver::commands {

using common::not_available;

void mute_receiver_audio(const ReceiverHandle&) {}
void restore_receiver_audio(const ReceiverHandle&) {}
awaitable<void> run_network_watchdog(core::Host&) { co_return; }

awaitable<Outcome> get_receiver_pointer_state(core::Host&, ReceiverHandle) {
  co_return not_available("get_receiver_pointer_state");
}
Outcome get_receiver_remote_control_status(ReceiverState&) {
  return not_available("get_receiver_remote_control_status");
}
awaitable<Outcome> get_receiver_status(ReceiverHandle state) {
  if (!state) co_return nlohmann::json::parse(to_json(ReceiverStatus{}).dump());
  ReceiverStatus copy;
  {
    std::lock_guard l(state->mutex);
    copy = state->status;
  }
  co_return nlohmann::json::parse(to_json(copy).dump());
}
awaitable<Outcome> get_receiver_video_size(ReceiverHandle) { co_return not_available("get_receiver_video_size"); }
Outcome grab_receiver_window_focus(core::Host& app) {
  if (!app.windows().exists("phone-receiver-window"))
    return std::unexpected(std::string("phone receiver window is not available"));
  (void)app.windows().show("phone-receiver-window");
  (void)app.windows().set_focus("phone-receiver-window");
  return nullptr;
}
Outcome send_receiver_key(ReceiverState&, const std::string&, std::uint64_t) {
  return not_available("send_receiver_key");
}
Outcome send_receiver_text(ReceiverState&, const std::string&, std::uint64_t, std::optional<std::int32_t>, bool,
                           bool) {
  return not_available("send_receiver_text");
}
Outcome send_receiver_touch_event(ReceiverState&, const std::string&, double, double, std::uint64_t) {
  return not_available("send_receiver_touch_event");
}
Outcome set_receiver_muted(ReceiverState&, bool) { return not_available("set_receiver_muted"); }
Outcome set_receiver_remote_control_enabled(ReceiverState&, bool) {
  return not_available("set_receiver_remote_control_enabled");
}
awaitable<Outcome> start_receiver(core::Host& app, ReceiverHandle state) {
  auto starting = start_receiver_with_state(app, std::move(state));
  auto r = co_await std::move(starting);
  if (!r) co_return std::unexpected(r.error());
  co_return nullptr;
}
awaitable<Outcome> stop_receiver(core::Host& app, ReceiverHandle state) {
  auto stopping = stop_receiver_with_state(app, std::move(state));
  (void)co_await std::move(stopping);
  co_return nullptr;
}
Outcome update_receiver_video_surface(core::Host&, ReceiverState&, std::int32_t, std::int32_t, std::int32_t,
                                      std::int32_t, bool, const std::vector<Cutout>&, std::optional<std::int32_t>) {
  return not_available("update_receiver_video_surface");
}

}  // namespace receiver::commands
