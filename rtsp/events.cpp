#include "rtsp/events.hpp"

#include "common/json.hpp"
#include "common/json_text.hpp"
#include "host/host.hpp"
#include "rtsp/streaming_state.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

namespace publisher::legacy_rtsp {

using nlohmann::ordered_json;

namespace {

using common::json::or_null;
ordered_json opt_finite(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? ordered_json(*v) : ordered_json(nullptr);
}

template <class E>
void append_capped(common::Poisonable<std::deque<E>>& list, E e) {
  auto g = list.lock();
  if (!g) return;
  if ((*g)->size() >= kRtspHistoryCap) (*g)->pop_front();
  (*g)->push_back(std::move(e));
}

void emit_quietly(host::Host& app, const char* name, const ordered_json& payload) {
  try {
    app.emit(name, common::json_text(payload));
  } catch (...) {
  }
}

}  // namespace

ordered_json to_json(const RtspSenderStateEvent& e) {
  ordered_json j = ordered_json::object();
  j["session_id"] = e.session_id;
  j["state"] = e.state;
  j["backend"] = e.backend;
  j["detail"] = or_null(e.detail);
  j["last_error"] = or_null(e.last_error);
  j["recoverable"] = e.recoverable;
  return j;
}

ordered_json to_json(const RtspRuntimeStatsEvent& e) {
  ordered_json j = ordered_json::object();
  j["session_id"] = e.session_id;
  j["phase"] = e.phase;
  j["backend"] = e.backend;
  j["audio_enabled"] = e.audio_enabled;
  j["width"] = or_null(e.width);
  j["height"] = or_null(e.height);
  j["video_fps"] = opt_finite(e.video_fps);
  j["audio_packet_rate"] = opt_finite(e.audio_packet_rate);
  j["video_bitrate_kbps"] = opt_finite(e.video_bitrate_kbps);
  j["audio_bitrate_kbps"] = opt_finite(e.audio_bitrate_kbps);
  j["total_bitrate_kbps"] = opt_finite(e.total_bitrate_kbps);
  j["startup_latency_ms"] = or_null(e.startup_latency_ms);
  j["last_error"] = or_null(e.last_error);
  return j;
}

ordered_json to_json(const RtspStartupStageEvent& e) {
  ordered_json j = ordered_json::object();
  j["session_id"] = e.session_id;
  j["stage"] = e.stage;
  j["status"] = e.status;
  j["backend"] = e.backend;
  j["summary"] = e.summary;
  j["detail"] = or_null(e.detail);
  j["last_error"] = or_null(e.last_error);
  return j;
}

void record_rtsp_sender_state(host::Host& app, RtspSenderStateEvent event) {
  append_capped(app.state<StreamingState>().sender_state_history, std::move(event));
}
void record_rtsp_startup_stage(host::Host& app, RtspStartupStageEvent event) {
  append_capped(app.state<StreamingState>().startup_stage_history, std::move(event));
}
void record_rtsp_runtime_stats(host::Host& app, RtspRuntimeStatsEvent event) {
  append_capped(app.state<StreamingState>().runtime_stats_history, std::move(event));
}

void emit_rtsp_sender_state(host::Host& app, RtspSenderStateEvent event) {
  record_rtsp_sender_state(app, event.clone());
  emit_quietly(app, "rtsp-sender-state", to_json(event));
}
void emit_rtsp_startup_stage(host::Host& app, RtspStartupStageEvent event) {
  record_rtsp_startup_stage(app, event.clone());
  emit_quietly(app, "rtsp-startup-stage", to_json(event));
}
void emit_rtsp_runtime_stats(host::Host& app, RtspRuntimeStatsEvent event) {
  record_rtsp_runtime_stats(app, event.clone());
  emit_quietly(app, "rtsp-runtime-stats", to_json(event));
}

std::optional<std::string> reset_rtsp_debug_history(StreamingState& state) {
  auto clear = [](auto& list) {
    auto g = list.lock();
    if (!g) return false;
    (*g)->clear();
    return true;
  };
  if (!clear(state.recent_logs) || !clear(state.sender_state_history) || !clear(state.runtime_stats_history) ||
      !clear(state.startup_stage_history))
    return std::string(common::kPoisonedLock);
  return std::nullopt;
}

namespace detail {

// The most one debug event may take, connect and write together.
constexpr std::chrono::milliseconds kDebugHookBudget{300};

void report_debug_event_in(const std::string& dir, const std::string& run_id, const std::string& hypothesis_id,
                           const std::string& location, const std::string& message, nlohmann::json data) {
  std::ifstream in(dir + "/.dbg/windows-rtsp-lag.env", std::ios::binary);
  if (!in) return;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return;

  auto trim = [](std::string s) {
    const char* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
  };
  std::optional<std::string> url, session;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    static constexpr std::string_view kUrl = "DEBUG_SERVER_URL=", kSession = "DEBUG_SESSION_ID=";
    if (line.starts_with(kUrl)) url = trim(line.substr(kUrl.size()));
    if (line.starts_with(kSession)) session = trim(line.substr(kSession.size()));
  }
  if (!url || !session) return;
  if (url->size() < 7 || !url->starts_with("http://")) return;
  const std::string rest = url->substr(7);
  const auto slash = rest.find('/');
  const std::string host = slash == std::string::npos ? rest : rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/event" : "/" + rest.substr(slash + 1);

  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // nlohmann::json keeps keys in byte order, which is the order wanted here.
  nlohmann::json body = {{"data", std::move(data)}, {"hypothesisId", hypothesis_id}, {"location", location},
                         {"msg", message},          {"runId", run_id},               {"sessionId", *session},
                         {"ts", ms}};
  const std::string payload = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  const auto colon = host.rfind(':');
  if (colon == std::string::npos) return;  // the hook's address always names its port
  std::string name = host.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  // Called for every status line of ffmpeg, on a runtime thread: the send
  // has a hard budget, and only a numeric address (or localhost) is used, so
  // neither a name lookup nor a silent collector can hold that thread.
  if (name == "localhost") name = "127.0.0.1";
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(name, ec);
  if (ec) return;
  unsigned long port = 0;
  try {
    port = std::stoul(host.substr(colon + 1));
  } catch (...) {
    return;
  }
  if (port == 0 || port > 65535) return;
  try {
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.async_connect({address, static_cast<unsigned short>(port)}, [&](boost::system::error_code e) {
      if (!e) boost::asio::async_write(socket, boost::asio::buffer(request), [](boost::system::error_code, std::size_t) {});
    });
    io.run_for(kDebugHookBudget);
    socket.close(ec);
    io.poll();  // the cancelled operations end here
  } catch (...) {
  }
}

}  // namespace detail

void report_debug_event(const std::string& run_id, const std::string& hypothesis_id, const std::string& location,
                        const std::string& message, nlohmann::json data) {
#ifdef QV_RTSP_DEBUG_HOOK_DIR
  detail::report_debug_event_in(QV_RTSP_DEBUG_HOOK_DIR, run_id, hypothesis_id, location, message, std::move(data));
#else
  (void)run_id, (void)hypothesis_id, (void)location, (void)message, (void)data;
#endif
}

}  // namespace publisher::legacy_rtsp

namespace rtsp {

namespace lr = publisher::legacy_rtsp;

void emit_rtsp_startup_stage(host::Host& app, lr::RtspStartupStageEvent event) {
  lr::emit_rtsp_startup_stage(app, std::move(event));
}

std::vector<lr::RtspSenderStateEvent> clone_sender_states(const std::deque<lr::RtspSenderStateEvent>& history) {
  return {history.begin(), history.end()};
}

std::vector<lr::RtspRuntimeStatsEvent> clone_runtime_stats(const std::deque<lr::RtspRuntimeStatsEvent>& history) {
  return {history.begin(), history.end()};
}

std::vector<lr::RtspStartupStageEvent> collect_startup_stages(const std::deque<lr::RtspStartupStageEvent>& history,
                                                               std::uint64_t session_id) {
  std::vector<lr::RtspStartupStageEvent> out;
  for (const auto& e : history)
    if (e.session_id == 0 || e.session_id == session_id) out.push_back(e.clone());
  return out;
}

}  // namespace rtsp
