#pragma once
// The receiver service: status publishing, start and stop of a run with its
// seven tasks, and the session task and video-connection watcher.
#include "host/host.hpp"
#include "receiver/state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace receiver::commands {

using boost::asio::awaitable;

inline constexpr std::string_view kTarget = "quorvane_desktop::receiver::commands";

// Opens the phone-receiver window (the shell core's; installed at start-up).
using WindowOpener = std::function<std::expected<void, std::string>(host::Host& app, bool force)>;
void set_window_opener(WindowOpener opener);

// Set while the person has closed the receiver window during a phone's
// session, so that the next frame does not bring it back; cleared when the
// phone goes. The shell core's window code reads and sets it too.
inline std::atomic<bool> RECEIVER_WINDOW_SUPPRESSED{false};

// Tray line and "tidelink-receiver-status" event; both are posted to the
// main thread, so a caller holding the receiver lock never waits for it.
void publish_status(host::Host& app, const ReceiverStatus& status);

// The "failed" status of a start whose listener could not bind; returns the message.
std::string fail_receiver_start_for_ports(host::Host& app, ReceiverState& state, const std::string& bind_ip,
                                          const std::string& message);

awaitable<std::expected<void, std::string>> start_receiver_with_state(host::Host& app, ReceiverHandle state);
// Always succeeds; a stopped service is left as it is.
awaitable<std::expected<void, std::string>> stop_receiver_with_state(host::Host& app, ReceiverHandle state);

}  // namespace receiver::commands
