#pragma once
// The three progress events of the RTSP path and their bounded histories.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <vector>
#include <optional>
#include <string>

namespace host {
class Host;
}

namespace publisher::legacy_rtsp {

struct StreamingState;

struct RtspSenderStateEvent {
  std::uint64_t session_id = 0;
  std::string state;
  std::string backend;
  std::optional<std::string> detail;
  std::optional<std::string> last_error;
  bool recoverable = false;
  RtspSenderStateEvent clone() const { return *this; }
  bool operator==(const RtspSenderStateEvent&) const = default;
};

struct RtspRuntimeStatsEvent {
  std::uint64_t session_id = 0;
  std::string phase;
  std::string backend;
  bool audio_enabled = false;
  std::optional<std::uint32_t> width, height;
  std::optional<double> video_fps, audio_packet_rate, video_bitrate_kbps, audio_bitrate_kbps, total_bitrate_kbps;
  std::optional<std::uint64_t> startup_latency_ms;
  std::optional<std::string> last_error;
  RtspRuntimeStatsEvent clone() const { return *this; }
  bool operator==(const RtspRuntimeStatsEvent&) const = default;
};

struct RtspStartupStageEvent {
  std::uint64_t session_id = 0;
  std::string stage;
  std::string status;
  std::string backend;
  std::string summary;
  std::optional<std::string> detail;
  std::optional<std::string> last_error;
  RtspStartupStageEvent clone() const { return *this; }
  bool operator==(const RtspStartupStageEvent&) const = default;
};

// JSON objects in the records' field order (ordered_json underneath).
nlohmann::ordered_json to_json(const RtspSenderStateEvent& e);
nlohmann::ordered_json to_json(const RtspRuntimeStatsEvent& e);
nlohmann::ordered_json to_json(const RtspStartupStageEvent& e);

inline constexpr std::size_t kRtspHistoryCap = 256;

// Record a copy, then emit to every page; emission failures are ignored.
void emit_rtsp_sender_state(host::Host& app, RtspSenderStateEvent event);
void emit_rtsp_startup_stage(host::Host& app, RtspStartupStageEvent event);
void emit_rtsp_runtime_stats(host::Host& app, RtspRuntimeStatsEvent event);

// Append to the history, dropping the oldest past 256; a poisoned list drops the event.
void record_rtsp_sender_state(host::Host& app, RtspSenderStateEvent event);
void record_rtsp_startup_stage(host::Host& app, RtspStartupStageEvent event);
void record_rtsp_runtime_stats(host::Host& app, RtspRuntimeStatsEvent event);

// Empties the four histories in order; stops at the first poisoned one.
std::optional<std::string> reset_rtsp_debug_history(StreamingState& state);

// Developer hook: posts one event to the server that ".dbg/windows-rtsp-lag.env"
// names. Does nothing unless the build enabled the hook (QV_RTSP_DEBUG_HOOK).
void report_debug_event(const std::string& run_id, const std::string& hypothesis_id, const std::string& location,
                        const std::string& message, nlohmann::json data);

namespace detail {
// The hook with its folder given; the folder holds ".dbg".
void report_debug_event_in(const std::string& dir, const std::string& run_id, const std::string& hypothesis_id,
                           const std::string& location, const std::string& message, nlohmann::json data);
}  // namespace detail

}  // namespace publisher::legacy_rtsp

namespace rtsp {

// The start command's emitter for the "preflight" and "probe" stages; the
// same as the four-mode start's.
void emit_rtsp_startup_stage(host::Host& app, publisher::legacy_rtsp::RtspStartupStageEvent event);

// Deep copies for the smoke-test report and the debug snapshot.
std::vector<publisher::legacy_rtsp::RtspSenderStateEvent> clone_sender_states(
    const std::deque<publisher::legacy_rtsp::RtspSenderStateEvent>& history);
std::vector<publisher::legacy_rtsp::RtspRuntimeStatsEvent> clone_runtime_stats(
    const std::deque<publisher::legacy_rtsp::RtspRuntimeStatsEvent>& history);
// The stages of one session together with those of session 0, in history order.
std::vector<publisher::legacy_rtsp::RtspStartupStageEvent> collect_startup_stages(
    const std::deque<publisher::legacy_rtsp::RtspStartupStageEvent>& history, std::uint64_t session_id);

}  // namespace rtsp
