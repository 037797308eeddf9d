#pragma once
// The choices a start of RTSP mirroring makes from its request before it
// does anything: which capture, encoder and publisher the path uses now and
// which it moves towards. Constant on this platform apart from the source
// kind and the audio wish.
#include "capture/types.hpp"
#include "rtsp/mirror_config.hpp"

#include <array>
#include <string>

namespace rtsp {

using capture::types::CaptureProtocol;
using capture::types::CaptureSourceKind;

enum class CaptureBackend { LegacyFfmpeg, MacosScreenCaptureKit, WindowsGraphicsCapture, Unsupported };
enum class VideoEncoderBackend { LegacyFfmpegX264, MacosVideoToolboxH264, WindowsMediaFoundationH264, Unsupported };
enum class PublisherBackend { LegacySidecarRtsp, NativeRtsp, NativeWebrtc, Unsupported };

// "legacy_ffmpeg", "macos_videotoolbox_h264", "native_rtsp", ...
const char* to_string(CaptureBackend b);
const char* to_string(VideoEncoderBackend b);
const char* to_string(PublisherBackend b);

struct RtspPipelinePlan {
  CaptureProtocol protocol = CaptureProtocol::Rtsp;
  CaptureSourceKind source_kind = CaptureSourceKind::Display;
  bool audio_requested = false;
  bool legacy_sidecars = true;
  CaptureBackend active_capture_backend = CaptureBackend::LegacyFfmpeg;
  CaptureBackend preferred_native_backend = CaptureBackend::MacosScreenCaptureKit;
  PublisherBackend publisher_backend = PublisherBackend::LegacySidecarRtsp;
  VideoEncoderBackend active_encoder = VideoEncoderBackend::LegacyFfmpegX264;
  VideoEncoderBackend preferred_encoder = VideoEncoderBackend::MacosVideoToolboxH264;
  CaptureBackend encoder_target_capture_backend = CaptureBackend::MacosScreenCaptureKit;
  bool keeps_legacy_ffmpeg_bridge = true;
  CaptureProtocol publisher_protocol = CaptureProtocol::Rtsp;
  CaptureBackend capture_backend = CaptureBackend::LegacyFfmpeg;
  CaptureBackend target_capture_backend = CaptureBackend::MacosScreenCaptureKit;

  bool operator==(const RtspPipelinePlan&) const = default;
};

// Reads audio_enabled, crop_w and crop_h only; never fails.
RtspPipelinePlan build_rtsp_pipeline_plan(const publisher::legacy_rtsp::MirrorConfig& config);

// The five Info lines the start writes after "[RTSP] start_mirroring called".
std::array<std::string, 5> rtsp_pipeline_plan_log_lines(const publisher::legacy_rtsp::MirrorConfig& config,
                                                        const RtspPipelinePlan& plan);

// Whether the start runs the native encoder probe for this plan.
bool plan_runs_encoder_probe(const RtspPipelinePlan& plan);

// The start's error for a publisher backend other than the media-server path;
// empty for "legacy_sidecar_rtsp".
std::string publisher_backend_refusal(PublisherBackend backend);

inline constexpr const char* kRtspPlanLogTarget = "quorvane_desktop::rtsp";

}  // namespace rtsp
