#include "rtsp/pipeline_plan.hpp"

#include "capture/macos.hpp"
#include "common/debug_form.hpp"

#include <fmt/format.h>

namespace rtsp {

using common::debug_flag;

const char* to_string(CaptureBackend b) {
  switch (b) {
    case CaptureBackend::LegacyFfmpeg: return "legacy_ffmpeg";
    case CaptureBackend::MacosScreenCaptureKit: return "macos_screencapturekit";
    case CaptureBackend::WindowsGraphicsCapture: return "windows_graphics_capture";
    case CaptureBackend::Unsupported: break;
  }
  return "unsupported";
}

const char* to_string(VideoEncoderBackend b) {
  switch (b) {
    case VideoEncoderBackend::LegacyFfmpegX264: return "legacy_ffmpeg_x264";
    case VideoEncoderBackend::MacosVideoToolboxH264: return "macos_videotoolbox_h264";
    case VideoEncoderBackend::WindowsMediaFoundationH264: return "windows_media_foundation_h264";
    case VideoEncoderBackend::Unsupported: break;
  }
  return "unsupported";
}

const char* to_string(PublisherBackend b) {
  switch (b) {
    case PublisherBackend::LegacySidecarRtsp: return "legacy_sidecar_rtsp";
    case PublisherBackend::NativeRtsp: return "native_rtsp";
    case PublisherBackend::NativeWebrtc: return "native_webrtc";
    case PublisherBackend::Unsupported: break;
  }
  return "unsupported";
}

RtspPipelinePlan build_rtsp_pipeline_plan(const publisher::legacy_rtsp::MirrorConfig& config) {
  RtspPipelinePlan plan;
  plan.audio_requested = config.audio_enabled.value_or(false);
  plan.source_kind = config.crop_w || config.crop_h ? CaptureSourceKind::Area : CaptureSourceKind::Display;
  return plan;
}

std::array<std::string, 5> rtsp_pipeline_plan_log_lines(const publisher::legacy_rtsp::MirrorConfig& c,
                                                        const RtspPipelinePlan& p) {
  using common::debug_text;
  using capture::types::to_string;
  return {
      fmt::format("[RTSP] source={} monitor_index={} crop=({},{},{},{})", debug_text(c.source_id),
                  debug_text(c.monitor_index), debug_text(c.crop_x), debug_text(c.crop_y), debug_text(c.crop_w),
                  debug_text(c.crop_h)),
      fmt::format("[RTSP] active_capture_backend={} preferred_native_backend={} publisher_backend={} "
                  "native_target_backend=macos_screencapturekit",
                  rtsp::to_string(p.active_capture_backend), rtsp::to_string(p.preferred_native_backend),
                  rtsp::to_string(p.publisher_backend)),
      fmt::format("[RTSP] video_encoder active={} preferred={} encoder_target_capture_backend={} "
                  "keeps_legacy_ffmpeg_bridge={}",
                  rtsp::to_string(p.active_encoder), rtsp::to_string(p.preferred_encoder),
                  rtsp::to_string(p.encoder_target_capture_backend), debug_flag(p.keeps_legacy_ffmpeg_bridge)),
      fmt::format("[RTSP] protocol={} source_kind={} audio_requested={} legacy_sidecars={}", to_string(p.protocol),
                  to_string(p.source_kind), debug_flag(p.audio_requested), debug_flag(p.legacy_sidecars)),
      fmt::format("[RTSP] current migration stage keeps publisher protocol={} capture_backend={} "
                  "target_capture_backend={} active_encoder={} preferred_encoder={}",
                  to_string(p.publisher_protocol), rtsp::to_string(p.capture_backend),
                  rtsp::to_string(p.target_capture_backend), rtsp::to_string(p.active_encoder),
                  rtsp::to_string(p.preferred_encoder)),
  };
}

bool plan_runs_encoder_probe(const RtspPipelinePlan& plan) {
  return plan.preferred_encoder == VideoEncoderBackend::MacosVideoToolboxH264 ||
         plan.preferred_encoder == VideoEncoderBackend::WindowsMediaFoundationH264;
}

std::string publisher_backend_refusal(PublisherBackend backend) {
  switch (backend) {
    case PublisherBackend::LegacySidecarRtsp: return "";
    case PublisherBackend::NativeRtsp: return "原生 RTSP 发布链路尚未接入";
    case PublisherBackend::NativeWebrtc: return "RTSP 请求落到了错误的 WebRTC 发布链路";
    case PublisherBackend::Unsupported: break;
  }
  return "当前平台暂不支持该 RTSP 发布链路";
}

}  // namespace rtsp
