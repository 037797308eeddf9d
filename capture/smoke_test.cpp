// The capture smoke test: the requested source resolved to a display, a short
// live grab of that display at the asked rate (the same grabber as the native
// stream) and, when asked, system audio from the sound server, each counted.
#include "capture/macos.hpp"
#include "capture/sources.hpp"
#include "common/json.hpp"
#include "discovery/blocking.hpp"
#include "platform/x11_grabber.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

namespace capture::macos {

nlohmann::ordered_json to_json(const NativeCaptureSmokeTestResult& r) {
  nlohmann::ordered_json j;
  j["backend"] = r.backend;
  j["resolved_source_id"] = r.resolved_source_id;
  j["resolved_source_name"] = r.resolved_source_name;
  j["resolved_monitor_index"] = common::json::or_null(r.resolved_monitor_index);
  j["resolved_display_id"] = r.resolved_display_id;
  j["match_strategy"] = r.match_strategy;
  j["width"] = r.width;
  j["height"] = r.height;
  j["framerate"] = r.framerate;
  j["audio_enabled"] = r.audio_enabled;
  j["duration_ms"] = r.duration_ms;
  j["screen_frame_count"] = r.screen_frame_count;
  j["audio_buffer_count"] = r.audio_buffer_count;
  j["first_frame_received"] = r.first_frame_received;
  j["first_audio_received"] = r.first_audio_received;
  j["notes"] = r.notes;
  return j;
}

std::expected<NativeCaptureSmokeTestResult, std::string> run_native_capture_smoke_test_blocking(
    NativeCaptureSmokeTestRequest request, ScreenCapture& sc, platform::system_audio::SystemAudioCapture& audio) {
  auto report = sources::build_screencapturekit_source_report(sc);
  if (!report) return std::unexpected(report.error());
  auto resolved = resolve_requested_mapping(report->mappings, request);
  if (!resolved) return std::unexpected(resolved.error());
  auto content = sc.shareable_content();
  if (!content) return std::unexpected("ScreenCaptureKit unavailable: " + content.error());
  const platform::screen_capture::Display* display = nullptr;
  for (const auto& d : content->displays)
    if (d.display_id == resolved->display_id) {
      display = &d;
      break;
    }
  if (!display)
    return std::unexpected("Resolved ScreenCaptureKit display " + std::to_string(resolved->display_id) +
                           " is no longer available");

  const auto& source = resolved->source;
  auto size = [](std::optional<std::uint32_t> asked, std::optional<std::uint32_t> of_source, std::int32_t of_display) {
    const std::uint32_t v = asked ? *asked : of_source ? *of_source : std::uint32_t(std::max(of_display, 0));
    return std::max<std::uint32_t>(v, 1);
  };
  NativeCaptureSmokeTestResult r;
  r.resolved_source_id = source.id;
  r.resolved_source_name = source.name;
  r.resolved_monitor_index = source.monitor_index;
  r.resolved_display_id = resolved->display_id;
  r.match_strategy = resolved->match_strategy;
  r.width = size(request.width, source.width, display->width);
  r.height = size(request.height, source.height, display->height);
  r.framerate = request.framerate ? std::max<std::uint32_t>(*request.framerate, 1) : 25;
  r.duration_ms = request.duration_ms ? std::clamp<std::uint64_t>(*request.duration_ms, 300, 5000) : 1200;
  r.audio_enabled = request.audio_enabled.value_or(false);

  const platform::x11_grabber::Area area{std::int32_t(display->frame.x), std::int32_t(display->frame.y),
                                         std::uint32_t(std::max(0.0, display->frame.width)),
                                         std::uint32_t(std::max(0.0, display->frame.height))};
  auto audio_count = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<platform::system_audio::CaptureStream> audio_stream;
  if (r.audio_enabled) {
    auto created = audio.create_stream({48000, 2}, [audio_count](const platform::system_audio::SampleBuffer&) {
      audio_count->fetch_add(1);
    });
    if (!created) return std::unexpected("Failed to start ScreenCaptureKit capture: " + created.error());
    audio_stream = std::move(*created);
  }
  auto grabber = platform::x11_grabber::Grabber::open(area, true);
  if (!grabber) return std::unexpected("Failed to start ScreenCaptureKit capture: " + grabber.error());
  if (audio_stream)
    if (auto started = audio_stream->start(); !started)
      return std::unexpected("Failed to start ScreenCaptureKit capture: " + started.error());

  // The grabs at the asked rate for the sampling time: each picture is one
  // sample buffer of the screen output.
  const std::uint32_t rate = r.framerate > std::uint32_t(std::numeric_limits<std::int32_t>::max()) ? 25 : r.framerate;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::int64_t(rate));
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(r.duration_ms);
  std::uint64_t frames = 0;
  for (auto next = start; next < end;) {
    std::this_thread::sleep_until(next);
    if ((*grabber)->grab()) ++frames;
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;  // late: skip what was due
  }
  std::this_thread::sleep_until(end);
  if (audio_stream)
    if (auto stopped = audio_stream->stop(); !stopped)
      return std::unexpected("Failed to stop ScreenCaptureKit capture: " + stopped.error());

  r.screen_frame_count = frames;
  r.audio_buffer_count = audio_count->load();
  r.first_frame_received = r.screen_frame_count != 0;
  r.first_audio_received = r.audio_buffer_count != 0;
  r.notes.push_back("source selection used " + resolved->selection_strategy);
  r.notes.push_back("mapping strategy was " + resolved->match_strategy);
  r.notes.push_back("capture sampled for " + std::to_string(r.duration_ms) +
                    " ms without touching the legacy RTSP pipeline");
  if (r.audio_enabled)
    r.notes.push_back(
        "ScreenCaptureKit smoke test uses 48000 Hz stereo because the capture wrapper documents only 8000, 16000, "
        "24000 and 48000 Hz as supported sample rates");
  else
    r.notes.push_back(
        "audio is disabled by default for smoke tests to avoid mixing audio-permission variables into the first "
        "native runtime validation");
  return r;
}

boost::asio::awaitable<std::expected<NativeCaptureSmokeTestResult, std::string>> run_native_capture_smoke_test(
    NativeCaptureSmokeTestRequest request) {
  // Started outside the co_await expression (GCC 12 destroys its temporaries twice).
  auto pending = discovery::run_blocking(
      [request = std::move(request)]() mutable { return run_native_capture_smoke_test_blocking(std::move(request)); });
  auto done = co_await std::move(pending);
  if (!done) co_return std::unexpected("Native capture smoke test task failed: " + done.error());
  co_return std::move(*done);
}

}  // namespace capture::macos
