#pragma once
// What the RTSP smoke test needs around a real mirroring run: its request,
// the configuration filled in from the first display, and the report taken
// from the session's histories with repeated events folded together.
#include "capture/sources.hpp"
#include "rtsp/events.hpp"
#include "rtsp/mirror_config.hpp"
#include "rtsp/streaming_state.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace rtsp {

struct RtspSmokeTestRequest {
  std::optional<std::string> rtsp_url;
  publisher::legacy_rtsp::MirrorConfig config;
  std::optional<std::uint64_t> run_duration_ms;
};

// An object by key (config required) or an array [rtsp_url, config,
// run_duration_ms?]; errors in the argument reader's wording.
std::expected<RtspSmokeTestRequest, std::string> read_rtsp_smoke_test_request(const nlohmann::json& value);
std::expected<void, std::string> check_rtsp_smoke_test_request(const nlohmann::json& value);

struct RtspSmokeTestReport {
  std::string rtsp_url;
  std::optional<std::uint64_t> session_id;
  std::vector<std::string> logs;
  std::vector<publisher::legacy_rtsp::RtspSenderStateEvent> states;
  std::vector<publisher::legacy_rtsp::RtspRuntimeStatsEvent> stats;
  std::vector<publisher::legacy_rtsp::RtspStartupStageEvent> startup_stages;
};
nlohmann::ordered_json to_json(const RtspSmokeTestReport& report);

// Leaves a configuration naming a source or a monitor alone; otherwise takes
// the first display's source, and its size where the request has none.
std::expected<void, std::string> hydrate_rtsp_smoke_test_config(
    publisher::legacy_rtsp::MirrorConfig& config,
    platform::screen_capture::ScreenCapture& screens = platform::screen_capture::x11());

// Copies the log lines and the three histories one lock at a time.
std::expected<RtspSmokeTestReport, std::string> snapshot_rtsp_smoke_test_report(
    publisher::legacy_rtsp::StreamingState& state, std::string rtsp_url);

std::vector<publisher::legacy_rtsp::RtspSenderStateEvent> normalize_rtsp_smoke_sender_states(
    std::vector<publisher::legacy_rtsp::RtspSenderStateEvent> events);
std::vector<publisher::legacy_rtsp::RtspRuntimeStatsEvent> normalize_rtsp_smoke_runtime_stats(
    std::vector<publisher::legacy_rtsp::RtspRuntimeStatsEvent> events);
std::vector<publisher::legacy_rtsp::RtspStartupStageEvent> normalize_rtsp_smoke_startup_stages(
    std::vector<publisher::legacy_rtsp::RtspStartupStageEvent> events);

}  // namespace rtsp
