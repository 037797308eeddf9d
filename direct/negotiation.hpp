#pragma once
// The records of a direct session's set-up: the configuration the interface
// hands the start, the request we post to the TV and the reply we read back,
// the TV's limits and facts, the negotiation's outcome, and the clamping of
// the requested video to the TV's limits.
#include "common/debug_form.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace direct {

inline constexpr std::string_view kStartTarget = "quorvane_desktop::rtsp";
inline constexpr std::string_view kClientTarget = "quorvane_desktop::publisher::direct_tcp_client";

struct DirectNegotiationConfig {
  std::string host;
  std::optional<std::uint16_t> device_port;
  std::string device_name;
  std::uint32_t video_width = 0;
  std::uint32_t video_height = 0;
  std::uint32_t video_fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool enable_audio = false;
  std::string audio_codec;
  std::optional<std::uint32_t> audio_sample_rate;
  std::optional<std::uint32_t> audio_channels;
  std::optional<std::string> mode;
  std::optional<std::string> fit_mode;
  std::optional<std::string> capture_mode;
  std::optional<std::string> encoder;
};

// The object form (snake_case keys, unknown keys ignored) or the array of
// all fifteen fields by position.
std::expected<DirectNegotiationConfig, std::string> read_direct_negotiation_config(const nlohmann::json& v);
// For the command table's argument check.
std::expected<void, std::string> check_direct_negotiation_config(const nlohmann::json& v);
std::string debug_text(const DirectNegotiationConfig& c);

struct TvConstraints {
  std::optional<std::uint32_t> target_fps;
  std::optional<std::uint32_t> max_tier;
  std::optional<std::uint32_t> max_bitrate_kbps;
  std::optional<std::string> bitrate_mode;
  bool disable_abr = false;
};

struct TvInfo {
  std::optional<std::uint32_t> sdk_int;
  std::optional<std::string> version_release;
  std::optional<std::string> ip;
  std::optional<std::string> mac;
  std::optional<std::string> network;
};

struct DirectNegotiationResult {
  bool success = false;
  std::uint16_t video_port = 0;
  std::uint16_t audio_port = 0;
  std::uint16_t control_port = 0;
  std::optional<std::string> session_id;
  std::optional<std::string> error_message;
  std::optional<TvConstraints> tv_constraints;
  std::optional<TvInfo> tv_info;

  static DirectNegotiationResult failure(std::string message);
};

nlohmann::ordered_json to_json(const TvConstraints& c);
nlohmann::ordered_json to_json(const TvInfo& t);
nlohmann::ordered_json to_json(const DirectNegotiationResult& r);
std::string debug_text(const TvConstraints& c);
std::string debug_text(const TvInfo& t);
std::string debug_text(const DirectNegotiationResult& r);

// --- the exchange with the TV ---------------------------------------------------------------

struct NegotiateVideoReq {
  std::string codec;
  std::uint32_t width = 0, height = 0, fps = 0, target_fps = 0, min_fps = 0, max_fps = 0;
  std::uint32_t bitrate_kbps = 0, max_bitrate_kbps = 0;
  std::string bitrate_mode;
  bool prefer_intra_refresh = false;
  bool sender_controlled = false;
};
struct NegotiateAudioReq {
  bool enable = false;
  std::string codec;
  std::uint32_t bitrate_kbps = 0;
};
struct NegotiateControlReq {
  bool support_backpressure = false;
  bool support_adaptive_target_fps = false;
  bool support_transport_health_feedback = false;
  std::string playout_mode;
};
struct NegotiateRequest {
  std::uint32_t protocol_version = 0;
  std::string device_name;
  std::string transport;
  NegotiateVideoReq video;
  NegotiateAudioReq audio;
  NegotiateControlReq control;
};

// Compact JSON, keys in declared order.
std::string write_negotiate_request(const NegotiateRequest& r);
NegotiateRequest build_negotiate_request(const DirectNegotiationConfig& c);

struct NegotiatePortsResp {
  std::uint16_t video = 0, audio = 0, control = 0;
};
struct NegotiateTvInfoResp {
  std::optional<std::uint32_t> sdk_int;
  std::optional<std::string> version_release, ip, mac, network;
};
struct NegotiateVideoResp {
  std::optional<std::uint32_t> target_fps, max_tier, max_bitrate_kbps;
  std::optional<std::string> bitrate_mode;
  std::optional<bool> disable_abr;
};
struct NegotiateResponse {
  std::optional<std::uint32_t> protocol_version;
  std::string status;
  std::optional<std::string> session_id;
  std::optional<NegotiatePortsResp> ports;
  std::optional<NegotiateTvInfoResp> tv_info;
  std::optional<NegotiateVideoResp> video;
};

// The reply body is read strictly: one object, nothing after it but white
// space, no key twice, integers exactly in range.
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;
std::expected<NegotiateResponse, std::string> read_negotiate_response(std::string_view body);

// The judged outcome of one readable reply.
DirectNegotiationResult judge_reply(const NegotiateResponse& reply);

// --- negotiation -----------------------------------------------------------------------------

struct NegotiationTiming {
  std::vector<std::uint16_t> ports{27181, 27180};
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds deadline{8000};
  std::chrono::milliseconds pause{300};
};

// Never fails: every failure is carried in the result.
boost::asio::awaitable<DirectNegotiationResult> negotiate_direct_streaming(DirectNegotiationConfig config,
                                                                           NegotiationTiming timing = {});

struct VideoSettings {
  std::uint32_t width = 0, height = 0, fps = 0, bitrate_kbps = 0;
  bool operator==(const VideoSettings&) const = default;
};
VideoSettings apply_tv_constraints(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                   std::uint32_t bitrate_kbps, const std::optional<TvConstraints>& constraints);

// The debug form of log lines: Some(..)/None, texts quoted with escapes.
using common::debug_flag;
using common::debug_quoted;
using common::debug_text;

}  // namespace direct
