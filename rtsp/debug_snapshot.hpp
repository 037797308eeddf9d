#pragma once
// One JSON picture of what the RTSP path knows about itself: the current
// session, its latest states and stages, the recent histories and log lines,
// and what the media server reports about the stream. Written to files for
// later diagnosis only.
#include "rtsp/events.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Host;
}

namespace rtsp {

using publisher::legacy_rtsp::RtspRuntimeStatsEvent;
using publisher::legacy_rtsp::RtspSenderStateEvent;
using publisher::legacy_rtsp::RtspStartupStageEvent;

inline constexpr const char* kRtspModuleTarget = "quorvane_desktop::rtsp";
inline constexpr const char* kMetricsEndpoint = "http://127.0.0.1:39345/index/api";

struct MediaMtxPathReaderMetric {
  std::string name;
  std::string state = "online";
  std::string reader_type = "zlm_media_source";
  double count = 0;
  std::string schema, vhost, app, stream;
  std::optional<double> total_reader_count, bytes_speed, total_bytes, alive_second;
  std::optional<std::string> origin_type;
  std::vector<std::string> tracks;
};

struct MediaMtxRtspSessionMetric {
  std::string id;
  std::string path;
  std::string remote_addr;
  std::string state = "connected";
  double count = 1;
  std::optional<double> outbound_bytes, outbound_rtp_packets, outbound_rtp_packets_discarded;
  std::optional<std::string> local_addr;
  std::optional<std::string> session_type = std::string("zlm_player");
  std::optional<std::string> typeid_;
};

struct MediaMtxObservation {
  std::string collected_at;
  std::string metrics_endpoint = kMetricsEndpoint;
  bool metrics_available = false;
  std::optional<std::string> active_path;
  std::vector<MediaMtxPathReaderMetric> path_readers;
  std::vector<MediaMtxRtspSessionMetric> rtsp_sessions;
  std::vector<std::string> matching_metric_lines;
  std::optional<std::string> note;
};

struct RtspDebugExportSnapshot {
  std::string generated_at;
  std::optional<std::uint64_t> active_session_id;
  std::optional<std::string> last_sender_backend;
  std::optional<RtspSenderStateEvent> current_sender_state;
  std::optional<RtspRuntimeStatsEvent> current_runtime_stats;
  std::vector<RtspStartupStageEvent> startup_stages;
  std::vector<RtspSenderStateEvent> recent_sender_states;
  std::vector<RtspRuntimeStatsEvent> recent_runtime_stats;
  std::vector<std::string> recent_logs;
  std::optional<MediaMtxObservation> mediamtx_observation;
};

nlohmann::ordered_json to_json(const MediaMtxPathReaderMetric& m);
nlohmann::ordered_json to_json(const MediaMtxRtspSessionMetric& m);
nlohmann::ordered_json to_json(const MediaMtxObservation& o);
nlohmann::ordered_json to_json(const RtspDebugExportSnapshot& s);

// The media server's answers as the observation reads them; the API call is
// given so tests can answer without a server.
using ApiGet = std::function<std::expected<nlohmann::json, std::string>(const std::string& path_and_query)>;

std::expected<RtspDebugExportSnapshot, std::string> build_rtsp_debug_export_snapshot(
    publisher::legacy_rtsp::StreamingState& state);
std::expected<RtspDebugExportSnapshot, std::string> build_rtsp_debug_export_snapshot(
    publisher::legacy_rtsp::StreamingState& state, const ApiGet& api);

std::expected<void, std::string> export_rtsp_debug_snapshot_to_path(host::Host& app, const std::filesystem::path& path);
// Into the application log folder, as "rtsp_debug_snapshot_latest.json" and a
// time-named copy; every outcome is only logged.
void auto_export_rtsp_debug_snapshot(host::Host& app);
// As above into a given folder (tests; the application passes its log folder).
void auto_export_rtsp_debug_snapshot_in(host::Host& app, const std::expected<std::filesystem::path, std::string>& dir);

// Lets the log archive place "rtsp_debug_snapshot.json" in the log folder.
void register_rtsp_debug_snapshot_exporter(host::Host& app);

namespace detail {
std::optional<std::string> active_path_of(const std::vector<std::string>& logs);
std::string rfc3339_utc_now();
std::string plain_number(double v);  // fewest digits, no exponent, "1" for 1.0
MediaMtxObservation observe_media_server(const std::optional<std::string>& active_path, const ApiGet& api);
}  // namespace detail

}  // namespace rtsp
