#pragma once
// The complete ffmpeg command line of each RTSP start mode. On this desktop
// ffmpeg captures the screen with x11grab and audio from PulseAudio where the
// original platform used one avfoundation input for both.
#include "rtsp/mirror_config.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace publisher::legacy_rtsp {

enum class RtspVideoStartupMode { NativeRtspPublish, NativeH264Publish, NativeRawvideoBridge, LegacyAvfoundation };

// "native_rtsp_publish", "native_h264_publish", "native_rawvideo_bridge", "legacy_avfoundation".
std::string_view mode_name(RtspVideoStartupMode mode);

// Where x11grab reads the screen: an X display and, for one monitor of it,
// that monitor's area (resolved by the caller from the monitor index).
struct X11ScreenInput {
  struct Area {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
  };
  std::string display = ":0";
  std::optional<Area> area;  // absent: the whole X screen
};

std::vector<std::string> build_ffmpeg_args_for_mode(RtspVideoStartupMode mode, const std::string& rtsp_url,
                                                    const MirrorConfig& config, std::optional<int> audio_fd,
                                                    const X11ScreenInput& screen = {});

}  // namespace publisher::legacy_rtsp
