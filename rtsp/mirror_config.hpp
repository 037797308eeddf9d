#pragma once
// One RTSP mirroring request (the "config" argument of the start commands and
// of the smoke test); every member optional, absent and null alike.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace publisher::legacy_rtsp {

struct MirrorConfig {
  std::optional<std::uint32_t> width, height, framerate;
  std::optional<std::string> bitrate;  // "6000k": kbit/s, normally followed by "k"
  std::optional<std::string> rtsp_profile, fit_mode;
  std::optional<bool> audio_enabled;  // only an explicit true is on
  std::optional<std::string> audio_device;
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> monitor_index;
  std::optional<std::uint64_t> monitor_handle;
  std::optional<std::int32_t> crop_x, crop_y;
  std::optional<std::uint32_t> crop_w, crop_h;

  bool operator==(const MirrorConfig&) const = default;
};

inline constexpr std::size_t kMirrorConfigFields = 15;

// The interface's two forms: an object by key (unknown keys skipped, null is
// absent) or an array of exactly 15 values in field order. The error is the
// argument reader's message ("invalid type: ...", "invalid value: ...",
// "invalid length ...", "duplicate field `x`").
std::expected<MirrorConfig, std::string> read_mirror_config(const nlohmann::json& value);
// The command table's record check: the same reading, result dropped.
std::expected<void, std::string> check_mirror_config(const nlohmann::json& value);

}  // namespace publisher::legacy_rtsp
