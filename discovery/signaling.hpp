#pragma once
// The WebRTC signalling relay: "/health" and WebSocket rooms "/ws/<room>"
// in which every text message a member sends reaches every member, itself
// included. One server per process; it runs until serving fails or its
// tasks are cancelled (the quit).
//
// Beyond the relay's own rules this server refuses WebSocket upgrades from
// foreign web pages (only the interface's own pages, and clients that send no
// Origin such as the TV app, may join), caps rooms, members and message size,
// frees a room when its last member leaves, and logs messages only by type
// and length: they carry SDP with ICE credentials.
#include "common/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace signaling {

inline constexpr std::string_view kWebrtcTarget = "quorvane_desktop::webrtc";
// The scheme and host the interface's pages are served from.
inline constexpr std::string_view kInterfaceOrigin = "corvel://localhost";

// Rooms and members are counted apart for this machine (loopback, its own
// addresses: the interface's pages) and for LAN hosts, so what LAN hosts hold
// never refuses the page's own connections.
struct RelayLimits {
  std::size_t max_rooms = 256;
  std::size_t max_members_per_room = 16;
  // Members from one LAN address: a TV or phone holds one or two.
  std::size_t max_members_per_address = 16;
  std::size_t max_message_bytes = 256 * 1024;
  // A member further behind than this many messages is dropped.
  std::size_t lag_limit = 128;
  // A member holding more than this many bytes not yet taken by its socket is
  // dropped, as a lagging one is; so is a member behind by more than a write's
  // worth while the relay as a whole holds more than max_total_bytes.
  std::size_t max_member_bytes = 4 * 1024 * 1024;
  std::size_t max_total_bytes = 48 * 1024 * 1024;
};

// start_signaling_server on 0.0.0.0: answers the running server's port, or
// binds the requested one (a system-chosen one when it is in use) and starts
// the server. Overlapping starts are serialised: one server per process.
std::expected<std::uint16_t, std::string> start_signaling_server(boost::asio::any_io_executor executor,
                                                                 std::uint16_t port);

// The same on another address (tests bind 127.0.0.1).
std::expected<std::uint16_t, std::string> start_relay(boost::asio::any_io_executor executor, const std::string& bind_ip,
                                                      std::uint16_t port, RelayLimits limits = {});

// Event loops (one thread each) the rooms run on, a room on one loop with all
// its members; read once, by the first start (benchmarks set it).
void set_loop_count(unsigned n);

// The server's listener, its connections and its rooms' members (each on its
// room's loop); one group per process, shared with the service that cancels
// and waits for them at quit. A cancelled listener ends as a failed one does,
// without the error line: a later start binds anew.
const std::shared_ptr<common::TaskGroup>& relay_tasks();
// SIGNALING_SERVER_PORT: the port of the running server.
std::optional<std::uint16_t> running_port();

// "type=offer, 2048 bytes" for a JSON object with a text "type", else "<n> bytes".
std::string message_summary(std::string_view message);

// The room id of a "/ws/<segment>" path, percent-decoded; absent when the
// encoding or the UTF-8 is broken.
std::optional<std::string> decode_room_id(std::string_view segment);

// Hooks for tests of the server's life cycle.
namespace testing {
std::size_t room_count();
// Bytes of relayed frames the running server holds (each frame once).
std::size_t held_bytes();
// Makes the running server's listener fail, as a serving error would.
void break_listener();
}  // namespace testing

}  // namespace signaling
