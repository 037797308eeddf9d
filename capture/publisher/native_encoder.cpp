#include "capture/publisher/native_encoder.hpp"

#include "capture/macos.hpp"
#include "capture/publisher/native_h264_stream.hpp"
#include "common/debug_form.hpp"
#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

namespace publisher::native_encoder {

using common::debug_flag;

using native_h264_stream::NativeH264StreamRequest;

std::string_view backend_word(VideoEncoderBackend backend) {
  switch (backend) {
    case VideoEncoderBackend::LegacyFfmpegX264: return "legacy_ffmpeg_x264";
    case VideoEncoderBackend::MacosVideotoolboxH264: return "macos_videotoolbox_h264";
    case VideoEncoderBackend::WindowsMediaFoundationH264: return "windows_media_foundation_h264";
    case VideoEncoderBackend::Unsupported: break;
  }
  return "unsupported";
}

std::uint64_t probe_window_ms(std::uint64_t duration_ms) { return std::clamp<std::uint64_t>(duration_ms, 200, 1500); }

nlohmann::ordered_json to_json(const NativeVideoEncoderProbe& p) {
  nlohmann::ordered_json j;
  j["requested"] = std::string(backend_word(p.requested));
  j["runtime_supported"] = p.runtime_supported;
  j["hardware_accelerated"] = p.hardware_accelerated;
  j["session_created"] = p.session_created;
  j["session_prepared"] = p.session_prepared;
  j["live_encode_attempted"] = p.live_encode_attempted;
  j["encoded_samples"] = p.encoded_samples;
  j["encoded_bytes"] = p.encoded_bytes;
  j["keyframes"] = p.keyframes;
  j["parameter_sets"] = p.parameter_sets;
  j["pipeline_ready"] = p.pipeline_ready;
  j["first_access_unit"] = common::json::or_null(p.first_access_unit);
  j["notes"] = p.notes;
  return j;
}

namespace {


NativeVideoEncoderProbe unsupported(VideoEncoderBackend backend, const char* note, bool ready, bool supported) {
  NativeVideoEncoderProbe p;
  p.requested = backend;
  p.runtime_supported = supported;
  p.pipeline_ready = ready;
  p.notes.push_back(note);
  return p;
}

}  // namespace

NativeVideoEncoderProbe probe_video_encoder(const EncoderPlanSection& plan, EncoderProbeConfig config) {
  switch (plan.preferred_encoder) {
    case VideoEncoderBackend::LegacyFfmpegX264:
      return unsupported(plan.preferred_encoder, "Current RTSP path prefers the legacy ffmpeg x264 encoder", true, true);
    case VideoEncoderBackend::WindowsMediaFoundationH264:
      return unsupported(plan.preferred_encoder,
                         "Windows Media Foundation encoder integration is planned but not implemented yet", false,
                         false);
    case VideoEncoderBackend::Unsupported:
      return unsupported(plan.preferred_encoder, "No native encoder backend is available for the current plan", false,
                         false);
    case VideoEncoderBackend::MacosVideotoolboxH264: break;
  }

  NativeVideoEncoderProbe p;
  p.requested = VideoEncoderBackend::MacosVideotoolboxH264;
  p.live_encode_attempted = true;
  p.notes.push_back("Native probe now consumes a reusable ScreenCaptureKit + VTCompressionSession H264 stream handle");
  if (plan.keeps_legacy_ffmpeg_bridge)
    p.notes.push_back("Current RTSP migration stage still keeps the legacy ffmpeg encoder/publisher bridge");
  p.notes.push_back("Encoder probe config uses " + std::to_string(config.width) + "x" + std::to_string(config.height) +
                    " @ " + std::to_string(config.fps) + " FPS, " + std::to_string(config.bitrate_kbps) + " kbps");

  NativeH264StreamRequest request;
  request.source_id = config.source_id;
  request.monitor_index = config.monitor_index;
  request.width = config.width;
  request.height = config.height;
  request.fps = config.fps;
  request.bitrate_kbps = config.bitrate_kbps;
  auto stream = native_h264_stream::start_native_h264_stream(std::move(request));
  if (!stream) {
    p.notes.push_back("[Live Encode Probe] " + stream.error());
    return p;
  }
  const auto& r = stream->ready_report();
  using common::debug_text;
  p.notes.push_back("Live encode stream ready: source=" + r.source_name + " (" + r.source_id +
                    ") monitor_index=" + debug_text(r.monitor_index) + " display_id=" + std::to_string(r.display_id) +
                    " strategy=" + r.strategy + " target=" + std::to_string(r.width) + "x" + std::to_string(r.height) +
                    "@" + std::to_string(r.fps) + " bitrate=" + std::to_string(r.bitrate_kbps) +
                    "kbps profile=" + r.profile + " keyint=" + std::to_string(r.keyint) +
                    " realtime=" + debug_flag(r.realtime) + " frame_reordering=" + debug_flag(r.frame_reordering) +
                    " queue_capacity=" +
                    std::to_string(r.queue_capacity) + " dropped_before_ready=" +
                    std::to_string(r.dropped_before_ready) + " first_keyframe_seq=" +
                    debug_text(r.first_keyframe_seq) + " properties=" + r.properties);
  p.session_created = r.session_created;
  p.session_prepared = r.session_prepared;

  const std::uint64_t window = probe_window_ms(config.duration_ms);
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(window)) {
    auto frame = stream->recv_timeout(std::chrono::milliseconds(120));
    if (!frame) {
      if (frame.error() == common::RecvError::Timeout) continue;
      p.notes.push_back("[Live Encode Stream] Native H264 stream channel disconnected");
      break;
    }
    const auto& unit = frame->access_unit;
    ++p.encoded_samples;
    p.encoded_bytes += unit.annex_b.size();
    if (unit.idr || unit.in_band_parameter_sets) ++p.keyframes;
    p.parameter_sets = std::max<std::uint64_t>(p.parameter_sets, unit.parameter_sets.size());
    if (!p.first_access_unit)
      p.first_access_unit = "seq=" + std::to_string(frame->sequence) + " " + unit.summary_line();
  }
  (void)stream->shutdown();
  stream = std::unexpected(std::string());  // released here, before the notes

  p.notes.push_back("Live encode probe collected " + std::to_string(p.encoded_samples) + " encoded sample(s) totaling " +
                    std::to_string(p.encoded_bytes) + " Annex-B bytes over " + std::to_string(window) +
                    " ms; keyframes=" + std::to_string(p.keyframes) +
                    " parameter_sets=" + std::to_string(p.parameter_sets));
  if (p.first_access_unit) p.notes.push_back("First encoded access unit: " + *p.first_access_unit);
  p.notes.push_back(
      "Hardware acceleration is inferred from successful VTCompressionSession stream bring-up and encoded H264 output");
  if (p.encoded_samples > 0)
    p.notes.push_back(
        "Native encoder probe reached reusable encoded-frame output; remaining work is wiring this stream into RTSP "
        "publishing");
  else
    p.notes.push_back("Native encoder stream started but no encoded frames were collected before the probe window ended");
  p.runtime_supported = true;
  p.hardware_accelerated = p.session_created && p.session_prepared;
  p.pipeline_ready = p.encoded_samples > 0;
  return p;
}

}  // namespace publisher::native_encoder
