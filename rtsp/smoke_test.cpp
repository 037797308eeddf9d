#include "rtsp/smoke_test.hpp"

#include "common/json.hpp"
#include "common/poisoned.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace rtsp {

namespace lr = publisher::legacy_rtsp;
using common::json::describe_value;
using nlohmann::ordered_json;

namespace {

std::expected<std::optional<std::string>, std::string> read_url(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_value(v)));
  return v.get<std::string>();
}

std::expected<std::optional<std::uint64_t>, std::string> read_duration(const nlohmann::json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_integer())
    return std::unexpected(fmt::format("invalid type: {}, expected u64", describe_value(v)));
  auto r = common::json::to_int<std::uint64_t>(v);
  if (!r) return std::unexpected(fmt::format("invalid value: {}, expected u64", describe_value(v)));
  return *r;
}

std::expected<lr::MirrorConfig, std::string> read_config(const nlohmann::json& v) {
  if (!v.is_object() && !v.is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected struct MirrorConfig", describe_value(v)));
  return lr::read_mirror_config(v);
}

// Replaced when the entry has none or the event's is strictly longer.
void longer(std::optional<std::string>& entry, const std::optional<std::string>& event) {
  if (event && (!entry || event->size() > entry->size())) entry = event;
}
template <class T>
void present(std::optional<T>& entry, const std::optional<T>& event) {
  if (event) entry = event;
}

template <class E, class Same, class Merge>
std::vector<E> fold(std::vector<E> events, Same same, Merge merge) {
  std::vector<E> out;
  for (auto& e : events) {
    auto it = std::find_if(out.begin(), out.end(), [&](const E& o) { return same(o, e); });
    if (it == out.end())
      out.push_back(std::move(e));
    else
      merge(*it, e);
  }
  return out;
}

template <class E>
std::expected<std::vector<E>, std::string> copy_list(common::Poisonable<std::deque<E>>& list) {
  auto g = list.lock();
  if (!g) return std::unexpected(std::string(common::kPoisonedLock));
  return std::vector<E>((*g)->begin(), (*g)->end());
}

}  // namespace

std::expected<RtspSmokeTestRequest, std::string> read_rtsp_smoke_test_request(const nlohmann::json& value) {
  RtspSmokeTestRequest r;
  if (value.is_object()) {
    if (auto it = value.find("rtsp_url"); it != value.end()) {
      auto u = read_url(*it);
      if (!u) return std::unexpected(u.error());
      r.rtsp_url = *u;
    }
    auto c = value.find("config");
    if (c == value.end()) return std::unexpected(std::string("missing field `config`"));
    auto cfg = read_config(*c);
    if (!cfg) return std::unexpected(cfg.error());
    r.config = *cfg;
    if (auto it = value.find("run_duration_ms"); it != value.end()) {
      auto d = read_duration(*it);
      if (!d) return std::unexpected(d.error());
      r.run_duration_ms = *d;
    }
    return r;
  }
  if (value.is_array()) {
    if (value.size() < 2)
      return std::unexpected(
          fmt::format("invalid length {}, expected struct RtspSmokeTestRequest with 3 elements", value.size()));
    if (value.size() > 3)
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    auto u = read_url(value[0]);
    if (!u) return std::unexpected(u.error());
    r.rtsp_url = *u;
    auto cfg = read_config(value[1]);
    if (!cfg) return std::unexpected(cfg.error());
    r.config = *cfg;
    if (value.size() == 3) {
      auto d = read_duration(value[2]);
      if (!d) return std::unexpected(d.error());
      r.run_duration_ms = *d;
    }
    return r;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct RtspSmokeTestRequest", describe_value(value)));
}

std::expected<void, std::string> check_rtsp_smoke_test_request(const nlohmann::json& value) {
  auto r = read_rtsp_smoke_test_request(value);
  if (!r) return std::unexpected(r.error());
  return {};
}

ordered_json to_json(const RtspSmokeTestReport& r) {
  ordered_json j = ordered_json::object();
  j["rtsp_url"] = r.rtsp_url;
  j["session_id"] = common::json::or_null(r.session_id);
  j["logs"] = r.logs;
  auto list = [](const auto& v) {
    ordered_json a = ordered_json::array();
    for (const auto& e : v) a.push_back(lr::to_json(e));
    return a;
  };
  j["states"] = list(r.states);
  j["stats"] = list(r.stats);
  j["startup_stages"] = list(r.startup_stages);
  return j;
}

std::expected<void, std::string> hydrate_rtsp_smoke_test_config(lr::MirrorConfig& config,
                                                                platform::screen_capture::ScreenCapture& screens) {
  if (config.source_id || config.monitor_index) return {};
  auto report = capture::sources::build_screencapturekit_source_report(screens);
  if (!report) return std::unexpected(report.error());
  if (report->mappings.empty())
    return std::unexpected(std::string("ScreenCaptureKit did not return any displays for RTSP smoke test"));
  const auto& source = report->mappings.front().source;
  config.source_id = source.id;
  config.monitor_index = source.monitor_index;
  config.width = config.width ? config.width : source.width ? source.width : std::optional<std::uint32_t>(1920);
  config.height = config.height ? config.height : source.height ? source.height : std::optional<std::uint32_t>(1080);
  return {};
}

std::expected<RtspSmokeTestReport, std::string> snapshot_rtsp_smoke_test_report(lr::StreamingState& state,
                                                                                 std::string rtsp_url) {
  RtspSmokeTestReport r;
  r.rtsp_url = std::move(rtsp_url);
  {
    auto g = state.recent_logs.lock();
    if (!g) return std::unexpected(std::string(common::kPoisonedLock));
    r.logs.assign((*g)->begin(), (*g)->end());
  }
  auto states = copy_list(state.sender_state_history);
  if (!states) return std::unexpected(states.error());
  auto stats = copy_list(state.runtime_stats_history);
  if (!stats) return std::unexpected(stats.error());
  auto stages = copy_list(state.startup_stage_history);
  if (!stages) return std::unexpected(stages.error());
  r.states = normalize_rtsp_smoke_sender_states(std::move(*states));
  r.stats = normalize_rtsp_smoke_runtime_stats(std::move(*stats));
  r.startup_stages = normalize_rtsp_smoke_startup_stages(std::move(*stages));
  auto greatest = [](const auto& list) {
    std::optional<std::uint64_t> best;
    for (const auto& e : list)
      if (e.session_id != 0 && (!best || e.session_id > *best)) best = e.session_id;
    return best;
  };
  r.session_id = greatest(r.states);
  if (!r.session_id) r.session_id = greatest(r.stats);
  return r;
}

std::vector<lr::RtspSenderStateEvent> normalize_rtsp_smoke_sender_states(std::vector<lr::RtspSenderStateEvent> events) {
  return fold(
      std::move(events),
      [](const auto& a, const auto& b) {
        return a.session_id == b.session_id && a.state == b.state && a.backend == b.backend;
      },
      [](auto& entry, const auto& e) {
        longer(entry.detail, e.detail);
        longer(entry.last_error, e.last_error);
        entry.recoverable = e.recoverable;
      });
}

std::vector<lr::RtspRuntimeStatsEvent> normalize_rtsp_smoke_runtime_stats(std::vector<lr::RtspRuntimeStatsEvent> events) {
  return fold(
      std::move(events),
      [](const auto& a, const auto& b) {
        return a.session_id == b.session_id && a.phase == b.phase && a.backend == b.backend;
      },
      [](auto& entry, const auto& e) {
        entry.audio_enabled = e.audio_enabled;
        present(entry.width, e.width);
        present(entry.height, e.height);
        present(entry.video_fps, e.video_fps);
        present(entry.audio_packet_rate, e.audio_packet_rate);
        present(entry.video_bitrate_kbps, e.video_bitrate_kbps);
        present(entry.audio_bitrate_kbps, e.audio_bitrate_kbps);
        present(entry.total_bitrate_kbps, e.total_bitrate_kbps);
        present(entry.startup_latency_ms, e.startup_latency_ms);
        longer(entry.last_error, e.last_error);
      });
}

std::vector<lr::RtspStartupStageEvent> normalize_rtsp_smoke_startup_stages(std::vector<lr::RtspStartupStageEvent> events) {
  return fold(
      std::move(events),
      [](const auto& a, const auto& b) {
        return a.session_id == b.session_id && a.stage == b.stage && a.backend == b.backend;
      },
      [](auto& entry, const auto& e) {
        entry.status = e.status;
        entry.summary = e.summary;
        longer(entry.detail, e.detail);
        longer(entry.last_error, e.last_error);
      });
}

}  // namespace rtsp
