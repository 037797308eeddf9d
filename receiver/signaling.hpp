#pragma once
// The Tidelink negotiation in the TV role: the phone posts its request, the
// receiver rejects it for a version mismatch or accepts it with a new
// session id, the channel ports and the sender's limits.
#include "receiver/control_state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace receiver::signaling {

inline constexpr std::string_view kTarget = "quorvane_desktop::receiver::signaling";
inline constexpr std::string_view kSessionPrefix = "riftcast_dt_";
// Request bodies above this are refused by the server before they are read.
inline constexpr std::size_t kMaxRequestBody = 64 * 1024;

struct PhoneProto {
  std::int32_t version = 1;
  std::int32_t min_version = 1;
  std::optional<std::vector<std::string>> features;
};

// Fixed for a run by the start; shared read-only by the server.
struct SignalingState {
  std::string ip;
  std::string mac;
  // Announces an accepted session id to the session task; false when nobody listens.
  std::function<bool(const std::string&)> session_tx;
  tcp_server::ControlHandle control;
  std::uint16_t video_port = 0;
  std::uint16_t audio_port = 0;
  std::uint16_t control_port = 0;
  // Makes the id of a new session.
  std::function<std::string()> new_session_id;
  // How long an accepted negotiation keeps the session active before the
  // phone's first connection opens.
  std::chrono::milliseconds session_grace{10'000};
  // Told the address of a phone refused because another one is casting.
  std::function<void(const std::string&)> on_busy;
};

PhoneProto parse_phone_proto(const nlohmann::json& request);

struct Reply {
  bool accepted = false;
  std::string body;  // compact JSON, keys in byte order
};
inline constexpr std::string_view kBusyMessage = "已有手机正在投屏，请等对方结束投屏后再试";

// One negotiation. `peer_ip` is the requesting host; an accepted
// negotiation ties the session's channels to it. While another address's
// session is active the request is refused ("receiver_busy"), so no host on
// the LAN can take a phone's session over.
Reply handle_negotiation(const SignalingState& state, std::string_view body, const std::string& peer_ip);

// "riftcast_dt_" and a random 64-bit number in lower-case hex: an id that
// a host on the LAN cannot guess from the time of the negotiation.
std::string random_session_id();

}  // namespace receiver::signaling
