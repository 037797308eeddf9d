#pragma once
// The native WebRTC path exists only in the Windows edition. Here its records
// keep every key the interface and the log bundle expect, with values that
// rule the path out.
#include "common/json.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace native_webrtc {

inline constexpr std::string_view kUnsupported = "Native WebRTC 仅在 Windows 版本启用，macOS 当前不支持该链路";

using OrderedJson = common::json::OrderedJson;

// UTC, RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits (the fewest
// that show the time exactly).
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339_utc();

struct NativeWebRTCConfig {
  std::string device_id;
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> source_width;
  std::optional<std::uint32_t> source_height;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t framerate = 0;
  std::uint32_t bitrate_kbps = 0;
  bool audio_enabled = false;
  std::optional<std::uint32_t> monitor_index;
  std::optional<std::uint64_t> monitor_handle;
  std::optional<std::string> fit_mode;
  std::optional<std::string> mode;
  std::optional<std::string> preferred_encoder;
  std::optional<std::string> content_hint;
  std::optional<std::string> capture_backend;
  std::optional<std::string> capture_api;
  std::optional<std::string> compatibility_strategy;

  bool operator==(const NativeWebRTCConfig&) const = default;
};

// An object (unknown keys ignored, optional keys absent or null) or an array
// of the 18 values in order. "missing field `width`" and the like.
std::expected<NativeWebRTCConfig, std::string> read_native_webrtc_config(const nlohmann::json& value);
std::expected<void, std::string> check_native_webrtc_config(const nlohmann::json& value);
OrderedJson to_json(const NativeWebRTCConfig& config);

OrderedJson launch_recommendation(const std::string& detected_at);
OrderedJson boot_policy();
nlohmann::json configure_bundled_gstreamer();
OrderedJson hardware_diagnostics(const std::string& generated_at);
OrderedJson debug_snapshot(const std::string& generated_at);

// Pretty JSON, replacing the file. Errors: "Failed to write Native WebRTC
// debug snapshot <path>: <system error>".
std::expected<void, std::string> export_native_webrtc_debug_snapshot_to_path(const std::filesystem::path& path);

}  // namespace native_webrtc
