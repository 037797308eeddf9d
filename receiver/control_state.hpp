#pragma once
// The one record of the control conversation with the phone, and what the
// TV role does with each control frame it receives.
#include "common/channel.hpp"
#include "receiver/media/backend.hpp"
#include "receiver/protocol.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace receiver::tcp_server {

inline constexpr std::string_view kTarget = "quorvane_desktop::receiver::tcp_server";
// Messages waiting for a control connection's writer; a phone that stops
// reading gets no more than this many queued for it.
inline constexpr std::size_t kOutgoingQueueLimit = 1024;
// The phone's JSON messages are flat objects; anything nested deeper than
// this is not one of them and is dropped before it is built.
inline constexpr std::size_t kMaxControlJsonDepth = 4;

struct ReceiverTextState {
  bool focused = true;
  std::string text;
  std::int32_t cursor = 0;
  bool operator==(const ReceiverTextState&) const = default;
};

using OutgoingSender = common::Sender<std::string>;

struct ControlChannelState {
  std::mutex mutex;
  std::optional<OutgoingSender> outgoing;  // the current connection's writer queue
  std::optional<std::string> session_id;
  bool authenticated = false;
  protocol::NegotiatedProto negotiated = protocol::NegotiatedProto::negotiate(1, std::nullopt);
  bool remote_enabled = false;
  bool accessibility_enabled = false;
  bool ime_enabled = false;
  bool ime_selected = false;
  std::optional<std::string> error;
  std::optional<std::string> error_operation;
  std::optional<ReceiverTextState> text_state;
  std::uint64_t text_state_revision = 0;
  std::uint64_t last_touch_seq = 0;
  std::string last_touch_status;
  std::optional<media::VideoContentBounds> display_info;

  // The LAN side is open to every host; these tie the channels to the phone
  // that negotiated. The address of the last accepted negotiation: control
  // and media connections from any other address are refused.
  std::optional<std::string> session_peer;
  // Open connections per peer address. UDP PINGs are answered only for an
  // address with a control connection open, so the side channel cannot be
  // used to reflect datagrams at a third host; the session peer's open
  // connections keep its session active.
  struct PeerConnections {
    std::size_t control = 0;
    std::size_t media = 0;
    // Steady-clock ms of the last frame read from any of them; shared with
    // the connections, which write it without the lock.
    std::shared_ptr<std::atomic<std::int64_t>> last_seen_ms = std::make_shared<std::atomic<std::int64_t>>(0);
  };
  std::map<std::string, PeerConnections> open_peers;
  // When the last negotiation was accepted, until the session peer's first
  // connection opens: the phone connects right after its negotiation.
  std::optional<std::chrono::steady_clock::time_point> session_pending_since;
  // The user turned remote control on during this phone's session: a new
  // control connection of the same phone gets it back once the phone allows it.
  bool remote_wanted = false;
};
using ControlHandle = std::shared_ptr<ControlChannelState>;

// Queues one message for the phone on the current connection.
std::expected<void, std::string> send_control_message(const ControlHandle& state, std::string message);

// Handles one received frame; the replies to write, in order (zero or one).
std::vector<std::string> process_control_message(const ControlHandle& state, std::string_view text,
                                                 const media::BackendHandle& backend);

// Forgets the ended connection; the state is locked by the caller.
void reset_control_channel_state(ControlChannelState& state, const media::BackendHandle& backend);

// What an accepted control connection does to the state (locked by the caller).
void prepare_for_connection(ControlChannelState& state, OutgoingSender outgoing);

// A phone's session is active while it has a connection open that carried a
// frame within `idle` (a phone that left the network without closing its
// connections does not block the next one for ever), or, right after its
// negotiation, until `grace` has passed without one (locked by the caller).
inline constexpr std::chrono::milliseconds kSessionIdle{30'000};
bool session_active(const ControlChannelState& state, std::chrono::steady_clock::time_point now,
                    std::chrono::milliseconds grace, std::chrono::milliseconds idle = kSessionIdle);
std::int64_t steady_millis(std::chrono::steady_clock::time_point t);

// A JSON document of at most `max_depth` nested arrays and objects, parsed
// without recursion and refused before anything deeper is built; discarded
// (is_discarded()) when invalid or too deep, `too_deep` then says which.
nlohmann::json parse_bounded_json(std::string_view text, std::size_t max_depth, bool* too_deep = nullptr);

}  // namespace receiver::tcp_server
