#pragma once
// The capture layer's view of what can be captured: one snapshot of the
// screen-capture facility's shareable content, the two commands that show it,
// and the resolution of a requested source to the display a native capture
// path captures.
#include "capture/sources.hpp"
#include "platform/screen_capture.hpp"
#include "platform/system_audio.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace capture::macos {

using platform::screen_capture::ScreenCapture;
using platform::screen_capture::ShareableContent;

inline constexpr const char* kBackend = "macos_screencapturekit";

struct NativeCaptureDisplay {
  std::uint32_t display_id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double x = 0;
  double y = 0;
};

struct NativeCaptureApplication {
  std::int32_t process_id = 0;
  std::string bundle_identifier;
  std::string application_name;
};

struct NativeCaptureWindow {
  std::uint32_t window_id = 0;
  std::optional<std::string> title;
  std::optional<std::string> owning_application_name;
  std::optional<std::string> owning_bundle_identifier;
  bool is_on_screen = false;
  bool is_active = false;
  double x = 0, y = 0, width = 0, height = 0;
};

struct NativeCaptureSourceSnapshot {
  std::string backend = kBackend;
  std::vector<NativeCaptureDisplay> displays;
  std::vector<NativeCaptureApplication> applications;
  std::vector<NativeCaptureWindow> windows;
};

struct NativeCaptureProbe {
  std::uint64_t display_count = 0;
  std::uint64_t window_count = 0;
  std::uint64_t application_count = 0;
};

nlohmann::ordered_json to_json(const NativeCaptureSourceSnapshot& s);
nlohmann::ordered_json to_json(const NativeCaptureProbe& p);

// One fetch of the shareable content; "ScreenCaptureKit unavailable: " and
// the facility's description when it cannot be had.
std::expected<ShareableContent, std::string> collect_snapshot(ScreenCapture& sc = platform::screen_capture::x11());

std::expected<NativeCaptureSourceSnapshot, std::string> list_native_capture_sources(
    ScreenCapture& sc = platform::screen_capture::x11());
std::expected<NativeCaptureProbe, std::string> probe_native_capture_backend(
    ScreenCapture& sc = platform::screen_capture::x11());

// The capture smoke test's request; the resolution reads its first two fields.
struct NativeCaptureSmokeTestRequest {
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> monitor_index;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> framerate;
  std::optional<bool> audio_enabled;
  std::optional<std::uint64_t> duration_ms;
};

// From an object (null counts as absent, other keys ignored) or an array of
// the seven values in order.
std::expected<NativeCaptureSmokeTestRequest, std::string> parse_smoke_test_request(const nlohmann::json& v);

struct ResolvedCaptureMapping {
  sources::VideoSource source;
  std::string match_strategy;
  std::string selection_strategy;
  std::uint32_t display_id = 0;
};

struct NativeDisplayTarget {
  std::string source_id;
  std::string source_name;
  std::string strategy;
  std::optional<std::uint32_t> monitor_index;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::uint32_t display_id = 0;
};

std::expected<ResolvedCaptureMapping, std::string> resolve_requested_mapping(
    const std::vector<sources::VideoSourceMappingDebugEntry>& mappings, const NativeCaptureSmokeTestRequest& request);

std::expected<NativeDisplayTarget, std::string> resolve_native_display_target(
    const std::optional<std::string>& source_id, std::optional<std::uint32_t> monitor_index,
    ScreenCapture& sc = platform::screen_capture::x11());

struct NativeCaptureSmokeTestResult {
  std::string backend = kBackend;
  std::string resolved_source_id;
  std::string resolved_source_name;
  std::optional<std::uint32_t> resolved_monitor_index;
  std::uint32_t resolved_display_id = 0;
  std::string match_strategy;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t framerate = 0;
  bool audio_enabled = false;
  std::uint64_t duration_ms = 0;
  std::uint64_t screen_frame_count = 0;
  std::uint64_t audio_buffer_count = 0;
  bool first_frame_received = false;
  bool first_audio_received = false;
  std::vector<std::string> notes;
};

nlohmann::ordered_json to_json(const NativeCaptureSmokeTestResult& r);

// A short capture of the requested source's display (and system audio when
// asked), counting what arrives. Blocks for the sampling time: never on an
// async worker.
std::expected<NativeCaptureSmokeTestResult, std::string> run_native_capture_smoke_test_blocking(
    NativeCaptureSmokeTestRequest request, ScreenCapture& sc = platform::screen_capture::x11(),
    platform::system_audio::SystemAudioCapture& audio = platform::system_audio::pulse());

// The blocking test on a thread of its own, awaited.
boost::asio::awaitable<std::expected<NativeCaptureSmokeTestResult, std::string>> run_native_capture_smoke_test(
    NativeCaptureSmokeTestRequest request);

}  // namespace capture::macos
