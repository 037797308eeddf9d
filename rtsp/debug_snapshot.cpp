#include "rtsp/debug_snapshot.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "diagnostics/app_facts.hpp"
#include "diagnostics/log_export.hpp"
#include "host/host.hpp"
#include "rtsp/smoke_test.hpp"
#include "rtsp/streaming_state.hpp"
#include "rtsp/zlm_api.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

namespace rtsp {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using publisher::legacy_rtsp::StreamingState;

namespace {

using common::json::or_null;

template <class T>
ordered_json list(const std::vector<T>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& e : v) a.push_back(to_json(e));
  return a;
}

ordered_json texts(const std::vector<std::string>& v) {
  ordered_json a = ordered_json::array();
  for (const auto& e : v) a.push_back(e);
  return a;
}

std::optional<double> number_at(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::string string_at(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A port written in decimal when it is a non-negative integer.
std::string port_at(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::to_string(it->get<std::int64_t>());
  return {};
}

std::vector<nlohmann::json> elements(const nlohmann::json& doc) {
  if (!doc.is_object()) return {};
  const auto it = doc.find("data");
  if (it == doc.end() || !it->is_array()) return {};
  return std::vector<nlohmann::json>(it->begin(), it->end());
}

template <class E>
std::optional<std::uint64_t> max_session(const std::vector<E>& v) {
  std::optional<std::uint64_t> best;
  for (const auto& e : v)
    if (e.session_id != 0 && (!best || e.session_id > *best)) best = e.session_id;
  return best;
}

template <class E>
std::optional<E> current_of(const std::vector<E>& v, std::optional<std::uint64_t> session) {
  if (v.empty()) return std::nullopt;
  if (session)
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      if (it->session_id == *session) return *it;
  return v.back();
}

template <class T>
std::expected<std::vector<T>, std::string> copy_of(common::Poisonable<std::deque<T>>& field) {
  auto g = field.lock();
  if (!g) return std::unexpected(std::string(common::kPoisonedLock));
  return std::vector<T>((*g)->begin(), (*g)->end());
}

}  // namespace

ordered_json to_json(const MediaMtxPathReaderMetric& m) {
  ordered_json tracks = texts(m.tracks);
  return {{"name", m.name},
          {"state", m.state},
          {"reader_type", m.reader_type},
          {"count", m.count},
          {"schema", m.schema},
          {"vhost", m.vhost},
          {"app", m.app},
          {"stream", m.stream},
          {"total_reader_count", or_null(m.total_reader_count)},
          {"bytes_speed", or_null(m.bytes_speed)},
          {"total_bytes", or_null(m.total_bytes)},
          {"alive_second", or_null(m.alive_second)},
          {"origin_type", or_null(m.origin_type)},
          {"tracks", tracks}};
}

ordered_json to_json(const MediaMtxRtspSessionMetric& m) {
  return {{"id", m.id},
          {"path", m.path},
          {"remote_addr", m.remote_addr},
          {"state", m.state},
          {"count", m.count},
          {"outbound_bytes", or_null(m.outbound_bytes)},
          {"outbound_rtp_packets", or_null(m.outbound_rtp_packets)},
          {"outbound_rtp_packets_discarded", or_null(m.outbound_rtp_packets_discarded)},
          {"local_addr", or_null(m.local_addr)},
          {"session_type", or_null(m.session_type)},
          {"typeid", or_null(m.typeid_)}};
}

ordered_json to_json(const MediaMtxObservation& o) {
  return {{"collected_at", o.collected_at},
          {"metrics_endpoint", o.metrics_endpoint},
          {"metrics_available", o.metrics_available},
          {"active_path", or_null(o.active_path)},
          {"path_readers", list(o.path_readers)},
          {"rtsp_sessions", list(o.rtsp_sessions)},
          {"matching_metric_lines", texts(o.matching_metric_lines)},
          {"note", or_null(o.note)}};
}

ordered_json to_json(const RtspDebugExportSnapshot& s) {
  using publisher::legacy_rtsp::to_json;
  using rtsp::to_json;
  return {{"generated_at", s.generated_at},
          {"active_session_id", or_null(s.active_session_id)},
          {"last_sender_backend", or_null(s.last_sender_backend)},
          {"current_sender_state", s.current_sender_state ? to_json(*s.current_sender_state) : ordered_json(nullptr)},
          {"current_runtime_stats", s.current_runtime_stats ? to_json(*s.current_runtime_stats) : ordered_json(nullptr)},
          {"startup_stages", list(s.startup_stages)},
          {"recent_sender_states", list(s.recent_sender_states)},
          {"recent_runtime_stats", list(s.recent_runtime_stats)},
          {"recent_logs", texts(s.recent_logs)},
          {"mediamtx_observation", s.mediamtx_observation ? to_json(*s.mediamtx_observation) : ordered_json(nullptr)}};
}

namespace detail {

std::string rfc3339_utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000, frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (frac != 0) {
    char f[16];
    if (frac % 1'000'000 == 0)
      std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1'000'000));
    else if (frac % 1000 == 0)
      std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1000));
    else
      std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    out += f;
  }
  return out + "+00:00";
}

std::string plain_number(double v) {
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::optional<std::string> active_path_of(const std::vector<std::string>& logs) {
  for (auto it = logs.rbegin(); it != logs.rend(); ++it) {
    const auto at = it->find("url=");
    if (at == std::string::npos) continue;
    const std::string rest(common::utf8::trim(std::string_view(*it).substr(at + 4)));
    if (auto path = extract_rtsp_path_name(rest)) return path;  // already without surrounding "/"
  }
  return std::nullopt;
}

MediaMtxObservation observe_media_server(const std::optional<std::string>& active_path, const ApiGet& api) {
  MediaMtxObservation o;
  o.active_path = active_path;
  const auto app_stream = active_path ? split_app_stream(*active_path) : std::nullopt;
  const std::string request = media_list_path(app_stream);
  o.collected_at = rfc3339_utc_now();
  auto doc = api(request);
  if (!doc) {
    o.note = doc.error();
    return o;
  }
  o.metrics_available = true;
  const auto entries = elements(*doc);
  o.matching_metric_lines.push_back("zlm:getMediaList matched_streams=" + std::to_string(entries.size()));
  for (const auto& e : entries) {
    MediaMtxPathReaderMetric m;
    m.app = string_at(e, "app");
    m.stream = string_at(e, "stream");
    m.name = !m.app.empty() && !m.stream.empty() ? m.app + "/" + m.stream : active_path.value_or("");
    m.count = number_at(e, "readerCount").value_or(0);
    m.schema = string_at(e, "schema");
    m.vhost = string_at(e, "vhost");
    if (m.vhost.empty()) m.vhost = kDefaultVhost;
    m.total_reader_count = number_at(e, "totalReaderCount");
    m.bytes_speed = number_at(e, "bytesSpeed");
    m.total_bytes = number_at(e, "totalBytes");
    m.alive_second = number_at(e, "aliveSecond");
    m.origin_type = string_at(e, "originTypeStr");
    if (e.is_object())
      if (auto t = e.find("tracks"); t != e.end() && t->is_array())
        for (const auto& track : *t) {
          std::string text = string_at(track, "codec_id_name");
          if (text.empty() && track.is_object())
            if (auto c = track.find("codec_type"); c != track.end() && c->is_number_integer()) {
              if (c->is_number_unsigned()) {
                const auto u = c->get<std::uint64_t>();
                if (u <= static_cast<std::uint64_t>(INT64_MAX)) text = std::to_string(u);
              } else {
                text = std::to_string(c->get<std::int64_t>());
              }
            }
          m.tracks.push_back(std::move(text));
        }
    o.matching_metric_lines.push_back("zlm:media path=" + m.name + " readerCount=" + plain_number(m.count) +
                                      " totalReaderCount=" + plain_number(m.total_reader_count.value_or(m.count)) +
                                      " bytesSpeed=" + plain_number(m.bytes_speed.value_or(0)) +
                                      " originType=" + m.origin_type.value_or(""));
    o.path_readers.push_back(std::move(m));
  }

  const MediaMtxPathReaderMetric* selected = nullptr;
  if (!active_path) {
    if (o.path_readers.empty()) return o;
    selected = &o.path_readers.front();
  } else {
    for (const auto& m : o.path_readers)
      if (m.name == *active_path) {
        selected = &m;
        break;
      }
    if (!selected) {
      o.note = "ZLMediaKit API is reachable, but no RTSP stream matched the active path " + *active_path;
      return o;
    }
  }

  auto players = api(media_player_list_path(selected->vhost, selected->app, selected->stream));
  if (!players) {
    o.note = "ZLMediaKit stream " + selected->name + " is online, but player session query failed: " + players.error();
    return o;
  }
  const auto list = elements(*players);
  o.matching_metric_lines.push_back("zlm:getMediaPlayerList path=" + selected->name +
                                    " players=" + std::to_string(list.size()));
  for (const auto& p : list) {
    MediaMtxRtspSessionMetric s;
    s.id = string_at(p, "identifier");
    s.path = selected->name;
    const std::string peer_ip = string_at(p, "peer_ip"), peer_port = port_at(p, "peer_port");
    const std::string local_ip = string_at(p, "local_ip"), local_port = port_at(p, "local_port");
    if (!peer_ip.empty()) s.remote_addr = peer_ip + (peer_port.empty() ? "" : ":" + peer_port);
    if (!local_ip.empty()) s.local_addr = local_ip + (local_port.empty() ? "" : ":" + local_port);
    s.typeid_ = string_at(p, "typeid");
    o.matching_metric_lines.push_back("zlm:player path=" + selected->name + " remote=" + s.remote_addr +
                                      " local=" + s.local_addr.value_or("") + " typeid=" + *s.typeid_);
    o.rtsp_sessions.push_back(std::move(s));
  }
  if (o.rtsp_sessions.empty())
    o.note = "ZLMediaKit API is reachable and stream " + selected->name +
             " is online, but no active player sessions were reported";
  return o;
}

}  // namespace detail

std::expected<RtspDebugExportSnapshot, std::string> build_rtsp_debug_export_snapshot(StreamingState& state,
                                                                                     const ApiGet& api) {
  std::vector<std::string> logs;
  {
    auto g = state.recent_logs.lock();
    if (!g) return std::unexpected(std::string(common::kPoisonedLock));
    logs.assign((*g)->begin(), (*g)->end());
  }
  auto states = copy_of(state.sender_state_history);
  if (!states) return std::unexpected(states.error());
  auto stats = copy_of(state.runtime_stats_history);
  if (!stats) return std::unexpected(stats.error());
  auto stages = copy_of(state.startup_stage_history);
  if (!stages) return std::unexpected(stages.error());
  std::optional<std::string> backend;
  {
    auto g = state.active_backend.lock();
    if (!g) return std::unexpected(std::string(common::kPoisonedLock));
    backend = **g;
  }

  RtspDebugExportSnapshot s;
  s.recent_sender_states = normalize_rtsp_smoke_sender_states(std::move(*states));
  s.recent_runtime_stats = normalize_rtsp_smoke_runtime_stats(std::move(*stats));
  auto all_stages = normalize_rtsp_smoke_startup_stages(std::move(*stages));

  if (const auto counter = state.session_counter.load(); counter != 0)
    s.active_session_id = counter;
  else if (auto a = max_session(s.recent_sender_states))
    s.active_session_id = a;
  else if (auto b = max_session(s.recent_runtime_stats))
    s.active_session_id = b;
  else
    s.active_session_id = max_session(all_stages);

  if (s.active_session_id) {
    for (auto& st : all_stages)
      if (st.session_id == 0 || st.session_id == *s.active_session_id) s.startup_stages.push_back(std::move(st));
  } else {
    s.startup_stages = std::move(all_stages);
  }
  const auto active_path = detail::active_path_of(logs);
  s.generated_at = detail::rfc3339_utc_now();
  s.current_sender_state = current_of(s.recent_sender_states, s.active_session_id);
  s.current_runtime_stats = current_of(s.recent_runtime_stats, s.active_session_id);
  s.last_sender_backend = std::move(backend);
  s.recent_logs = std::move(logs);
  s.mediamtx_observation = detail::observe_media_server(active_path, api);
  return s;
}

std::expected<RtspDebugExportSnapshot, std::string> build_rtsp_debug_export_snapshot(StreamingState& state) {
  return build_rtsp_debug_export_snapshot(state, [](const std::string& p) { return zlm_api_get(p); });
}

std::expected<void, std::string> export_rtsp_debug_snapshot_to_path(host::Host& app, const fs::path& path) {
  auto snapshot = build_rtsp_debug_export_snapshot(app.state<StreamingState>());
  if (!snapshot) return std::unexpected(snapshot.error());
  std::string bytes;
  try {
    bytes = to_json(*snapshot).dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize RTSP debug snapshot: ") + e.what());
  }
  const std::string shown = common::utf8::lossy(path.string());
  // The folder must exist: this export creates none.
  std::error_code ec;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (!fs::is_directory(parent, ec))
    return std::unexpected("Failed to write RTSP debug snapshot " + shown + ": " +
                           std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (auto w = common::write_file_atomic(path, bytes); !w)
    return std::unexpected("Failed to write RTSP debug snapshot " + shown + ": " + w.error());
  return {};
}

void auto_export_rtsp_debug_snapshot_in(host::Host& app, const std::expected<fs::path, std::string>& dir) {
  using common::logging::info;
  if (!dir) {
    info(kRtspModuleTarget, "[RTSP] skip auto-export: app_log_dir unavailable");
    return;
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    info(kRtspModuleTarget, "[RTSP] skip auto-export: failed to create log dir " +
                                common::utf8::lossy(dir->string()) + ": " + ec.message());
    return;
  }
  const fs::path latest = *dir / "rtsp_debug_snapshot_latest.json";
  if (auto r = export_rtsp_debug_snapshot_to_path(app, latest))
    info(kRtspModuleTarget, "[RTSP] auto-exported latest debug snapshot to " + common::utf8::lossy(latest.string()));
  else
    info(kRtspModuleTarget, "[RTSP] failed to auto-export latest debug snapshot: " + r.error());
  const fs::path stamped = *dir / ("rtsp_debug_snapshot_" + diagnostics::local_stamp("%Y%m%d_%H%M%S") + ".json");
  if (auto r = export_rtsp_debug_snapshot_to_path(app, stamped))
    info(kRtspModuleTarget,
         "[RTSP] auto-exported timestamped debug snapshot to " + common::utf8::lossy(stamped.string()));
  else
    info(kRtspModuleTarget, "[RTSP] failed to auto-export timestamped debug snapshot: " + r.error());
}

void auto_export_rtsp_debug_snapshot(host::Host& app) {
  auto_export_rtsp_debug_snapshot_in(app, diagnostics::app_log_dir());
}

void register_rtsp_debug_snapshot_exporter(host::Host& app) {
  host::Host* host = &app;
  diagnostics::set_rtsp_debug_snapshot_exporter(
      [host](const fs::path& dest) { return export_rtsp_debug_snapshot_to_path(*host, dest); });
}

}  // namespace rtsp
