#pragma once
// One RTSP mirroring request (the "config" argument of the start commands);
// every member optional, absent and null alike.
#include <cstdint>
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
  std::optional<std::string> monitor_handle;
  std::optional<std::int32_t> crop_x, crop_y;
  std::optional<std::uint32_t> crop_w, crop_h;
};

}  // namespace publisher::legacy_rtsp
