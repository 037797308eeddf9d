#include "discovery/native_webrtc.hpp"

#include "common/json.hpp"
#include "common/spawn.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

namespace native_webrtc {

using Json = nlohmann::json;

namespace {

using common::json::describe_value;

enum class Kind { Text, OptText, OptU32, U32, Bool, OptU64 };

struct Field {
  std::string_view key;
  Kind kind;
};

constexpr std::array<Field, 18> kConfigFields = {{
    {"device_id", Kind::Text},
    {"source_id", Kind::OptText},
    {"source_width", Kind::OptU32},
    {"source_height", Kind::OptU32},
    {"width", Kind::U32},
    {"height", Kind::U32},
    {"framerate", Kind::U32},
    {"bitrate_kbps", Kind::U32},
    {"audio_enabled", Kind::Bool},
    {"monitor_index", Kind::OptU32},
    {"monitor_handle", Kind::OptU64},
    {"fit_mode", Kind::OptText},
    {"mode", Kind::OptText},
    {"preferred_encoder", Kind::OptText},
    {"content_hint", Kind::OptText},
    {"capture_backend", Kind::OptText},
    {"capture_api", Kind::OptText},
    {"compatibility_strategy", Kind::OptText},
}};

bool optional(Kind k) { return k == Kind::OptText || k == Kind::OptU32 || k == Kind::OptU64; }

std::string expected_of(Kind k) {
  switch (k) {
    case Kind::Text:
    case Kind::OptText: return "a string";
    case Kind::OptU32:
    case Kind::U32: return "u32";
    case Kind::OptU64: return "u64";
    case Kind::Bool: return "a boolean";
  }
  return "a value";
}

template <class Int>
std::expected<Int, std::string> integer(const Json& v, Kind k) {
  if (!v.is_number_integer()) return std::unexpected(
      fmt::format("invalid type: {}, expected {}", describe_value(v), expected_of(k)));
  auto r = common::json::to_int<Int>(v);
  if (!r) return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_value(v), expected_of(k)));
  return *r;
}

std::expected<void, std::string> read_field(const Field& f, const Json* v, NativeWebRTCConfig* out) {
  if (!v) {
    if (optional(f.kind)) return {};
    return std::unexpected(fmt::format("missing field `{}`", f.key));
  }
  if (optional(f.kind) && v->is_null()) return {};
  std::optional<std::string> text;
  std::optional<std::uint64_t> number;
  bool flag = false;
  switch (f.kind) {
    case Kind::Text:
    case Kind::OptText:
      if (!v->is_string()) return std::unexpected(
          fmt::format("invalid type: {}, expected a string", describe_value(*v)));
      text = v->get<std::string>();
      break;
    case Kind::U32:
    case Kind::OptU32: {
      auto r = integer<std::uint32_t>(*v, f.kind);
      if (!r) return std::unexpected(r.error());
      number = *r;
      break;
    }
    case Kind::OptU64: {
      auto r = integer<std::uint64_t>(*v, f.kind);
      if (!r) return std::unexpected(r.error());
      number = *r;
      break;
    }
    case Kind::Bool:
      if (!v->is_boolean()) return std::unexpected(
          fmt::format("invalid type: {}, expected a boolean", describe_value(*v)));
      flag = v->get<bool>();
      break;
  }
  if (!out) return {};
  auto& c = *out;
  const auto key = f.key;
  auto u32 = [&] { return static_cast<std::uint32_t>(*number); };
  if (key == "device_id") c.device_id = *text;
  else if (key == "source_id") c.source_id = text;
  else if (key == "source_width") c.source_width = u32();
  else if (key == "source_height") c.source_height = u32();
  else if (key == "width") c.width = u32();
  else if (key == "height") c.height = u32();
  else if (key == "framerate") c.framerate = u32();
  else if (key == "bitrate_kbps") c.bitrate_kbps = u32();
  else if (key == "audio_enabled") c.audio_enabled = flag;
  else if (key == "monitor_index") c.monitor_index = u32();
  else if (key == "monitor_handle") c.monitor_handle = *number;
  else if (key == "fit_mode") c.fit_mode = text;
  else if (key == "mode") c.mode = text;
  else if (key == "preferred_encoder") c.preferred_encoder = text;
  else if (key == "content_hint") c.content_hint = text;
  else if (key == "capture_backend") c.capture_backend = text;
  else if (key == "capture_api") c.capture_api = text;
  else if (key == "compatibility_strategy") c.compatibility_strategy = text;
  return {};
}

std::expected<void, std::string> read_config_into(const Json& value, NativeWebRTCConfig* out) {
  if (value.is_object()) {
    for (const auto& f : kConfigFields) {
      auto it = value.find(std::string(f.key));
      if (auto r = read_field(f, it == value.end() ? nullptr : &*it, out); !r) return r;
    }
    return {};
  }
  if (value.is_array()) {
    if (value.size() != kConfigFields.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct NativeWebRTCConfig with 18 elements", value.size()));
    for (std::size_t i = 0; i < kConfigFields.size(); ++i)
      if (auto r = read_field(kConfigFields[i], &value[i], out); !r) return r;
    return {};
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct NativeWebRTCConfig", describe_value(value)));
}

using common::json::or_null;

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::string now_rfc3339_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::expected<NativeWebRTCConfig, std::string> read_native_webrtc_config(const Json& value) {
  NativeWebRTCConfig c;
  if (auto r = read_config_into(value, &c); !r) return std::unexpected(r.error());
  return c;
}

std::expected<void, std::string> check_native_webrtc_config(const Json& value) { return read_config_into(value, nullptr); }

OrderedJson to_json(const NativeWebRTCConfig& c) {
  OrderedJson j;
  j["device_id"] = c.device_id;
  j["source_id"] = or_null(c.source_id);
  j["source_width"] = or_null(c.source_width);
  j["source_height"] = or_null(c.source_height);
  j["width"] = c.width;
  j["height"] = c.height;
  j["framerate"] = c.framerate;
  j["bitrate_kbps"] = c.bitrate_kbps;
  j["audio_enabled"] = c.audio_enabled;
  j["monitor_index"] = or_null(c.monitor_index);
  j["monitor_handle"] = or_null(c.monitor_handle);
  j["fit_mode"] = or_null(c.fit_mode);
  j["mode"] = or_null(c.mode);
  j["preferred_encoder"] = or_null(c.preferred_encoder);
  j["content_hint"] = or_null(c.content_hint);
  j["capture_backend"] = or_null(c.capture_backend);
  j["capture_api"] = or_null(c.capture_api);
  j["compatibility_strategy"] = or_null(c.compatibility_strategy);
  return j;
}

OrderedJson launch_recommendation(const std::string& detected_at) {
  OrderedJson j;
  j["strategy_id"] = "non_windows_unsupported";
  j["source_kind"] = "display";
  j["capture_backend"] = nullptr;
  j["capture_api"] = nullptr;
  j["preferred_encoder_override"] = nullptr;
  j["reason"] = kUnsupported;
  j["risk_level"] = "high";
  j["is_cached"] = false;
  j["detected_at"] = detected_at;
  j["environment_signature"] = "non_windows";
  return j;
}

OrderedJson boot_policy() {
  OrderedJson j;
  j["native_allowed"] = false;
  j["preferred_protocol"] = "webview_webrtc";
  j["strategy_id"] = "non_windows_unsupported";
  j["risk_level"] = "high";
  j["reason"] = kUnsupported;
  return j;
}

Json configure_bundled_gstreamer() { return Json{{"mode", "non_windows"}}; }

OrderedJson hardware_diagnostics(const std::string& generated_at) {
  OrderedJson native;
  native["reason"] = kUnsupported;
  native["supported"] = false;
  // The report is a free-form map: its keys go in byte order.
  OrderedJson report;
  report["generated_at"] = generated_at;
  report["native_webrtc"] = std::move(native);
  report["platform"] = "non_windows";
  OrderedJson j;
  j["generated_at"] = generated_at;
  j["report_text"] = kUnsupported;
  j["report"] = std::move(report);
  return j;
}

OrderedJson debug_snapshot(const std::string& generated_at) {
  OrderedJson negotiation;
  negotiation["negotiation_needed_count"] = 0;
  for (const char* k : {"negotiation_needed_at", "offer_created_at", "local_description_set_at", "answer_received_at",
                        "remote_description_set_at"})
    negotiation[k] = nullptr;
  negotiation["local_candidates_emitted"] = 0;
  negotiation["remote_candidates_received"] = 0;
  negotiation["last_local_candidate_type"] = nullptr;
  negotiation["last_remote_candidate_type"] = nullptr;

  OrderedJson j;
  j["generated_at"] = generated_at;
  j["session_id"] = nullptr;
  j["running"] = false;
  j["config"] = nullptr;
  j["bundled_gstreamer"] = OrderedJson::parse(configure_bundled_gstreamer().dump());
  for (const char* k : {"host_fingerprint", "monitor_inventory", "available_encoders", "selected_encoder",
                        "encoder_details", "capture_src", "video_fit_segment", "video_queue_segment",
                        "rtp_queue_segment", "audio_chain", "pipeline_str"})
    j[k] = nullptr;
  j["low_latency_mode"] = false;
  j["last_layout"] = nullptr;
  j["negotiation"] = std::move(negotiation);
  j["last_error"] = kUnsupported;
  j["last_stop_reason"] = nullptr;
  j["stopped_at"] = nullptr;
  j["recent_events"] = OrderedJson::array();
  return j;
}

std::expected<void, std::string> export_native_webrtc_debug_snapshot_to_path(const std::filesystem::path& path) {
  std::string text;
  try {
    text = common::json::dump_pretty(debug_snapshot(now_rfc3339_utc()));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize Native WebRTC debug snapshot: ") + e.what());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const int open_errno = errno;
  if (!out) return std::unexpected(fmt::format("Failed to write Native WebRTC debug snapshot {}: {}", path.string(),
                                               common::os_error(open_errno)));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) return std::unexpected(fmt::format("Failed to write Native WebRTC debug snapshot {}: {}", path.string(),
                                               common::os_error(errno ? errno : EIO)));
  return {};
}

}  // namespace native_webrtc
