#pragma once
// The phone-screen receiver's interface commands and what the shell core
// calls: start and stop, status, remote control of the phone, mute, and the
// window's video surface, video size and pointer.
#include "common/outcome.hpp"
#include "host/host.hpp"
#include "receiver/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace receiver::commands {

using boost::asio::awaitable;
using common::Outcome;

struct Cutout {
  std::int32_t x, y, width, height;
};

// Called by the shell core's windows.
void mute_receiver_audio(const ReceiverHandle& state);
void restore_receiver_audio(const ReceiverHandle& state);
awaitable<std::expected<void, std::string>> start_receiver_with_state(host::Host& app, ReceiverHandle state);
awaitable<std::expected<void, std::string>> stop_receiver_with_state(host::Host& app, ReceiverHandle state);
// Quit's first step: a start after it, or one still on its way, brings nothing
// up (the stop that follows ends one that got there first).
void close_receiver(ReceiverState& state);
// Tells the service how to open the phone-receiver window (start-up does).
using WindowOpener = std::function<std::expected<void, std::string>(host::Host& app, bool force)>;
void set_window_opener(WindowOpener opener);
awaitable<void> run_network_watchdog(host::Host& app);

// Commands.
awaitable<Outcome> get_receiver_pointer_state(host::Host& app, ReceiverHandle state);
Outcome get_receiver_remote_control_status(ReceiverState& state);
awaitable<Outcome> get_receiver_status(ReceiverHandle state);
awaitable<Outcome> get_receiver_video_size(ReceiverHandle state);
Outcome grab_receiver_window_focus(host::Host& app);
Outcome send_receiver_key(ReceiverState& state, const std::string& key, std::uint64_t seq);
Outcome send_receiver_text(ReceiverState& state, const std::string& text, std::uint64_t seq,
                           std::optional<std::int32_t> cursor, bool replace_all, bool submit);
Outcome send_receiver_touch_event(ReceiverState& state, const std::string& action, double x, double y,
                                  std::uint64_t seq);
Outcome set_receiver_muted(ReceiverState& state, bool muted);
Outcome set_receiver_remote_control_enabled(ReceiverState& state, bool enabled);
awaitable<Outcome> start_receiver(host::Host& app, ReceiverHandle state);
awaitable<Outcome> stop_receiver(host::Host& app, ReceiverHandle state);
Outcome update_receiver_video_surface(host::Host& app, ReceiverState& state, std::int32_t x, std::int32_t y,
                                      std::int32_t width, std::int32_t height, bool visible,
                                      const std::vector<Cutout>& cutouts, std::optional<std::int32_t> radius);

}  // namespace receiver::commands
