#include "direct/negotiation.hpp"

#include "common/debug_form.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace direct {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace log = common::logging;

namespace {

// --- strict field readers (serde's wording) ---------------------------------------------------

std::string invalid_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", common::json::describe_value(v), expected);
}

template <class Int>
std::expected<Int, std::string> read_int(const Json& v, std::string_view what) {
  if (!v.is_number_integer()) return std::unexpected(invalid_type(v, what));
  auto r = common::json::to_int<Int>(v);
  if (!r) return std::unexpected(fmt::format("invalid value: {}, expected {}", common::json::describe_value(v), what));
  return *r;
}
std::expected<std::string, std::string> read_text(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}
std::expected<bool, std::string> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Reads an optional field: null is absent.
template <class T, class F>
std::optional<std::string> opt_field(const Json& v, std::optional<T>& out, F read) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  auto r = read(v);
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}
template <class T, class F>
std::optional<std::string> req_field(const Json& v, T& out, F read) {
  auto r = read(v);
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}

auto u16 = [](const Json& v) { return read_int<std::uint16_t>(v, "u16"); };
auto u32 = [](const Json& v) { return read_int<std::uint32_t>(v, "u32"); };

}  // namespace

// --- configuration ---------------------------------------------------------------------------

namespace {
constexpr std::array<std::string_view, 15> kConfigKeys = {
    "host",         "device_port",       "device_name",    "video_width", "video_height",
    "video_fps",    "bitrate_kbps",      "enable_audio",   "audio_codec", "audio_sample_rate",
    "audio_channels", "mode",            "fit_mode",       "capture_mode", "encoder"};

std::optional<std::string> config_field(DirectNegotiationConfig& c, std::size_t i, const Json& v) {
  switch (i) {
    case 0: return req_field(v, c.host, read_text);
    case 1: return opt_field(v, c.device_port, u16);
    case 2: return req_field(v, c.device_name, read_text);
    case 3: return req_field(v, c.video_width, u32);
    case 4: return req_field(v, c.video_height, u32);
    case 5: return req_field(v, c.video_fps, u32);
    case 6: return req_field(v, c.bitrate_kbps, u32);
    case 7: return req_field(v, c.enable_audio, read_bool);
    case 8: return req_field(v, c.audio_codec, read_text);
    case 9: return opt_field(v, c.audio_sample_rate, u32);
    case 10: return opt_field(v, c.audio_channels, u32);
    case 11: return opt_field(v, c.mode, read_text);
    case 12: return opt_field(v, c.fit_mode, read_text);
    case 13: return opt_field(v, c.capture_mode, read_text);
    case 14: return opt_field(v, c.encoder, read_text);
  }
  return std::nullopt;
}
constexpr bool config_required(std::size_t i) { return i == 0 || (i >= 2 && i <= 8); }
}  // namespace

std::expected<DirectNegotiationConfig, std::string> read_direct_negotiation_config(const Json& v) {
  DirectNegotiationConfig c;
  if (v.is_array()) {
    if (v.size() < kConfigKeys.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct DirectNegotiationConfig with 15 elements", v.size()));
    if (v.size() > kConfigKeys.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < kConfigKeys.size(); ++i)
      if (auto e = config_field(c, i, v[i])) return std::unexpected(*e);
    return c;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct DirectNegotiationConfig"));
  for (std::size_t i = 0; i < kConfigKeys.size(); ++i) {
    auto it = v.find(std::string(kConfigKeys[i]));
    if (it == v.end()) {
      if (config_required(i)) return std::unexpected(fmt::format("missing field `{}`", kConfigKeys[i]));
      continue;
    }
    if (auto e = config_field(c, i, *it)) return std::unexpected(*e);
  }
  return c;
}

std::expected<void, std::string> check_direct_negotiation_config(const Json& v) {
  if (auto r = read_direct_negotiation_config(v); !r) return std::unexpected(r.error());
  return {};
}

std::string debug_text(const DirectNegotiationConfig& c) {
  return fmt::format(
      "DirectNegotiationConfig {{ host: {}, device_port: {}, device_name: {}, video_width: {}, video_height: {}, "
      "video_fps: {}, bitrate_kbps: {}, enable_audio: {}, audio_codec: {}, audio_sample_rate: {}, audio_channels: {}, "
      "mode: {}, fit_mode: {}, capture_mode: {}, encoder: {} }}",
      debug_quoted(c.host), debug_text(c.device_port), debug_quoted(c.device_name), c.video_width, c.video_height,
      c.video_fps, c.bitrate_kbps, debug_flag(c.enable_audio), debug_quoted(c.audio_codec),
      debug_text(c.audio_sample_rate), debug_text(c.audio_channels), debug_text(c.mode), debug_text(c.fit_mode),
      debug_text(c.capture_mode), debug_text(c.encoder));
}

// --- result ----------------------------------------------------------------------------------

DirectNegotiationResult DirectNegotiationResult::failure(std::string message) {
  DirectNegotiationResult r;
  r.error_message = std::move(message);
  return r;
}

namespace {
using common::json::or_null;
}  // namespace

OJson to_json(const TvConstraints& c) {
  OJson j = OJson::object();
  j["target_fps"] = or_null(c.target_fps);
  j["max_tier"] = or_null(c.max_tier);
  j["max_bitrate_kbps"] = or_null(c.max_bitrate_kbps);
  j["bitrate_mode"] = or_null(c.bitrate_mode);
  j["disable_abr"] = c.disable_abr;
  return j;
}
OJson to_json(const TvInfo& t) {
  OJson j = OJson::object();
  j["sdk_int"] = or_null(t.sdk_int);
  j["version_release"] = or_null(t.version_release);
  j["ip"] = or_null(t.ip);
  j["mac"] = or_null(t.mac);
  j["network"] = or_null(t.network);
  return j;
}
OJson to_json(const DirectNegotiationResult& r) {
  OJson j = OJson::object();
  j["success"] = r.success;
  j["video_port"] = r.video_port;
  j["audio_port"] = r.audio_port;
  j["control_port"] = r.control_port;
  j["session_id"] = or_null(r.session_id);
  j["error_message"] = or_null(r.error_message);
  j["tv_constraints"] = r.tv_constraints ? to_json(*r.tv_constraints) : OJson(nullptr);
  j["tv_info"] = r.tv_info ? to_json(*r.tv_info) : OJson(nullptr);
  return j;
}

std::string debug_text(const TvConstraints& c) {
  return fmt::format("TvConstraints {{ target_fps: {}, max_tier: {}, max_bitrate_kbps: {}, bitrate_mode: {}, "
                     "disable_abr: {} }}",
                     debug_text(c.target_fps), debug_text(c.max_tier), debug_text(c.max_bitrate_kbps),
                     debug_text(c.bitrate_mode), debug_flag(c.disable_abr));
}
std::string debug_text(const TvInfo& t) {
  return fmt::format("TvInfo {{ sdk_int: {}, version_release: {}, ip: {}, mac: {}, network: {} }}",
                     debug_text(t.sdk_int), debug_text(t.version_release), debug_text(t.ip), debug_text(t.mac),
                     debug_text(t.network));
}
std::string debug_text(const DirectNegotiationResult& r) {
  return fmt::format("DirectNegotiationResult {{ success: {}, video_port: {}, audio_port: {}, control_port: {}, "
                     "session_id: {}, error_message: {}, tv_constraints: {}, tv_info: {} }}",
                     debug_flag(r.success), r.video_port, r.audio_port, r.control_port, debug_text(r.session_id),
                     debug_text(r.error_message),
                     r.tv_constraints ? "Some(" + debug_text(*r.tv_constraints) + ")" : std::string("None"),
                     r.tv_info ? "Some(" + debug_text(*r.tv_info) + ")" : std::string("None"));
}

// --- request ---------------------------------------------------------------------------------

NegotiateRequest build_negotiate_request(const DirectNegotiationConfig& c) {
  NegotiateRequest r;
  r.protocol_version = 1;
  r.device_name = c.device_name;
  r.transport = "tcp";
  r.video = {"H264", c.video_width, c.video_height, c.video_fps, c.video_fps, 15, c.video_fps,
             c.bitrate_kbps, c.bitrate_kbps, "cbr", true, true};
  std::string codec = c.audio_codec;
  std::transform(codec.begin(), codec.end(), codec.begin(), [](unsigned char ch) { return std::tolower(ch); });
  r.audio = {c.enable_audio, codec, 128};
  r.control = {true, true, true, "low_latency"};
  return r;
}

std::string write_negotiate_request(const NegotiateRequest& r) {
  OJson video = OJson::object();
  video["codec"] = r.video.codec;
  video["width"] = r.video.width;
  video["height"] = r.video.height;
  video["fps"] = r.video.fps;
  video["targetFps"] = r.video.target_fps;
  video["minFps"] = r.video.min_fps;
  video["maxFps"] = r.video.max_fps;
  video["bitrateKbps"] = r.video.bitrate_kbps;
  video["maxBitrateKbps"] = r.video.max_bitrate_kbps;
  video["bitrateMode"] = r.video.bitrate_mode;
  video["preferIntraRefresh"] = r.video.prefer_intra_refresh;
  video["senderControlled"] = r.video.sender_controlled;
  OJson audio = OJson::object();
  audio["enable"] = r.audio.enable;
  audio["codec"] = r.audio.codec;
  audio["bitrateKbps"] = r.audio.bitrate_kbps;
  OJson control = OJson::object();
  control["supportBackpressure"] = r.control.support_backpressure;
  control["supportAdaptiveTargetFps"] = r.control.support_adaptive_target_fps;
  control["supportTransportHealthFeedback"] = r.control.support_transport_health_feedback;
  control["playoutMode"] = r.control.playout_mode;
  OJson j = OJson::object();
  j["protocolVersion"] = r.protocol_version;
  j["deviceName"] = r.device_name;
  j["transport"] = r.transport;
  j["video"] = std::move(video);
  j["audio"] = std::move(audio);
  j["control"] = std::move(control);
  return j.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

// --- reply -----------------------------------------------------------------------------------

namespace {

std::optional<std::string> read_ports(const Json& v, std::optional<NegotiatePortsResp>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return invalid_type(v, "struct NegotiatePortsResp");
  NegotiatePortsResp p;
  for (auto [key, field] : {std::pair{"video", &p.video}, {"audio", &p.audio}, {"control", &p.control}}) {
    auto it = v.find(key);
    if (it == v.end()) return fmt::format("missing field `{}`", key);
    if (auto e = req_field(*it, *field, u16)) return e;
  }
  out = p;
  return std::nullopt;
}

std::optional<std::string> read_tv_info(const Json& v, std::optional<NegotiateTvInfoResp>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return invalid_type(v, "struct NegotiateTvInfoResp");
  NegotiateTvInfoResp t;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    std::optional<std::string> e;
    if (k == "sdkInt") e = opt_field(*it, t.sdk_int, u32);
    else if (k == "versionRelease") e = opt_field(*it, t.version_release, read_text);
    else if (k == "ip") e = opt_field(*it, t.ip, read_text);
    else if (k == "mac") e = opt_field(*it, t.mac, read_text);
    else if (k == "network") e = opt_field(*it, t.network, read_text);
    if (e) return e;
  }
  out = t;
  return std::nullopt;
}

std::optional<std::string> read_video(const Json& v, std::optional<NegotiateVideoResp>& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return invalid_type(v, "struct NegotiateVideoResp");
  NegotiateVideoResp r;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    std::optional<std::string> e;
    if (k == "targetFps") e = opt_field(*it, r.target_fps, u32);
    else if (k == "maxTier") e = opt_field(*it, r.max_tier, u32);
    else if (k == "maxBitrateKbps") e = opt_field(*it, r.max_bitrate_kbps, u32);
    else if (k == "bitrateMode") e = opt_field(*it, r.bitrate_mode, read_text);
    else if (k == "disableAbr") e = opt_field(*it, r.disable_abr, read_bool);
    if (e) return e;
  }
  out = r;
  return std::nullopt;
}

}  // namespace

std::expected<NegotiateResponse, std::string> read_negotiate_response(std::string_view body) {
  if (body.size() > kMaxReplyBytes) return std::unexpected(fmt::format("reply larger than {} bytes", kMaxReplyBytes));
  // The strict parser refuses any key twice and anything after the value.
  auto doc = common::json::parse_strict(body);
  if (!doc) return std::unexpected(doc.error());
  const Json& v = *doc;
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct NegotiateResponse"));
  NegotiateResponse r;
  bool have_status = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    std::optional<std::string> e;
    if (k == "protocolVersion") e = opt_field(*it, r.protocol_version, u32);
    else if (k == "status") {
      e = req_field(*it, r.status, read_text);
      have_status = true;
    } else if (k == "sessionId") e = opt_field(*it, r.session_id, read_text);
    else if (k == "ports") e = read_ports(*it, r.ports);
    else if (k == "tvInfo") e = read_tv_info(*it, r.tv_info);
    else if (k == "video") e = read_video(*it, r.video);
    if (e) return std::unexpected(*e);
  }
  if (!have_status) return std::unexpected(std::string("missing field `status`"));
  return r;
}

DirectNegotiationResult judge_reply(const NegotiateResponse& reply) {
  if (reply.status != "accept") return DirectNegotiationResult::failure("TV rejected");
  if (!reply.ports) return DirectNegotiationResult::failure("Missing ports in response");
  DirectNegotiationResult r;
  r.success = true;
  r.video_port = reply.ports->video;
  r.audio_port = reply.ports->audio;
  r.control_port = reply.ports->control;
  r.session_id = reply.session_id;
  if (reply.video) {
    TvConstraints c;
    c.target_fps = reply.video->target_fps;
    c.max_tier = reply.video->max_tier;
    c.max_bitrate_kbps = reply.video->max_bitrate_kbps;
    c.bitrate_mode = reply.video->bitrate_mode;
    c.disable_abr = reply.video->disable_abr.value_or(false);
    r.tv_constraints = c;
  }
  if (reply.tv_info) {
    TvInfo t;
    t.sdk_int = reply.tv_info->sdk_int;
    t.version_release = reply.tv_info->version_release;
    t.ip = reply.tv_info->ip;
    t.mac = reply.tv_info->mac;
    t.network = reply.tv_info->network;
    r.tv_info = t;
  }
  return r;
}

// --- constraints -----------------------------------------------------------------------------

VideoSettings apply_tv_constraints(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                   std::uint32_t bitrate_kbps, const std::optional<TvConstraints>& constraints) {
  VideoSettings v{width, height, fps, bitrate_kbps};
  if (!constraints) return v;
  const auto& c = *constraints;
  if (c.target_fps) v.fps = std::min(v.fps, *c.target_fps);
  if (c.max_tier && *c.max_tier < 3 && (v.width > 1280 || v.height > 720)) {
    v.width = 1280;
    v.height = 720;
    log::info(kStartTarget, "tidelink-tcp | TV constraint: max_tier=2, capping to 1280x720");
  }
  if (c.max_bitrate_kbps) v.bitrate_kbps = std::min(v.bitrate_kbps, *c.max_bitrate_kbps);
  if (c.bitrate_mode) log::info(kStartTarget, "tidelink-tcp | TV requested bitrate mode: " + *c.bitrate_mode);
  if (c.disable_abr) log::info(kStartTarget, "tidelink-tcp | TV requested disable ABR (fixed tier)");
  return v;
}

}  // namespace direct
