#pragma once
// Whether the encoder the RTSP plan prefers really produces H.264 here: for
// the native encoder a short live encode on the requested display, counted
// and described in notes. Never fails; blocking (up to the stream's start-up
// wait plus the window plus one receive wait), so never on an async worker.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace publisher::native_encoder {

enum class VideoEncoderBackend : std::uint8_t {
  LegacyFfmpegX264 = 0,
  MacosVideotoolboxH264 = 1,
  WindowsMediaFoundationH264 = 2,
  Unsupported = 3,
};

// "legacy_ffmpeg_x264", "macos_videotoolbox_h264", "windows_media_foundation_h264", "unsupported".
std::string_view backend_word(VideoEncoderBackend backend);

// What the probe reads of the pipeline plan.
struct EncoderPlanSection {
  bool keeps_legacy_ffmpeg_bridge = true;
  VideoEncoderBackend preferred_encoder = VideoEncoderBackend::MacosVideotoolboxH264;
};

struct EncoderProbeConfig {
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> monitor_index;
  std::uint64_t duration_ms = 700;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 25;
  std::uint32_t bitrate_kbps = 6000;
};

struct NativeVideoEncoderProbe {
  VideoEncoderBackend requested = VideoEncoderBackend::Unsupported;
  bool runtime_supported = false;
  bool hardware_accelerated = false;
  bool session_created = false;
  bool session_prepared = false;
  bool live_encode_attempted = false;
  std::uint64_t encoded_samples = 0;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t parameter_sets = 0;
  bool pipeline_ready = false;
  std::optional<std::string> first_access_unit;
  std::vector<std::string> notes;
};

// The fields in declaration order, `requested` as its word.
nlohmann::ordered_json to_json(const NativeVideoEncoderProbe& probe);

NativeVideoEncoderProbe probe_video_encoder(const EncoderPlanSection& plan, EncoderProbeConfig config);

// The probe window: the asked duration within 200..1500 ms.
std::uint64_t probe_window_ms(std::uint64_t duration_ms);

}  // namespace publisher::native_encoder
