#include "rtsp/services.hpp"

#include "capture/macos.hpp"
#include "capture/publisher/native_encoder.hpp"
#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "diagnostics/app_facts.hpp"
#include "discovery/blocking.hpp"
#include "rtsp/debug_snapshot.hpp"
#include "rtsp/legacy_rtsp.hpp"
#include "rtsp/log_forwarder.hpp"
#include "rtsp/pipeline_plan.hpp"
#include "rtsp/smoke_test.hpp"
#include "rtsp/zlm_api.hpp"
#include "rtsp/zlm_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>

namespace publisher::legacy_rtsp {

using common::debug_flag;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

Outcome done(const std::expected<void, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return ordered_json(nullptr);
}

// A line of this module: logged, kept in the recent lines and emitted.
void logged_line(host::Host& app, const std::string& line) {
  common::logging::info(rtsp::kRtspModuleTarget, line);
  record_rtsp_log(app, line);
  try {
    app.emit(kFfmpegLogEvent, nlohmann::json(line));
  } catch (...) {
  }
}
// Kept and emitted only.
void recorded_line(host::Host& app, const std::string& line) {
  record_rtsp_log(app, line);
  try {
    app.emit(kFfmpegLogEvent, nlohmann::json(line));
  } catch (...) {
  }
}

void preflight_sender(host::Host& app, RtspSenderStateEvent e) { emit_rtsp_sender_state(app, std::move(e)); }

RtspStartupStageEvent stage(std::string stage, std::string status, std::string backend, std::string summary,
                            std::optional<std::string> detail, std::optional<std::string> error) {
  return {0, std::move(stage), std::move(status), std::move(backend), std::move(summary), std::move(detail),
          std::move(error)};
}


using Query = std::function<std::expected<bool, std::string>()>;

// Polls until ready, the deadline, or (at the deadline) the last error.
asio::awaitable<Outcome> wait_until(Query query, std::optional<std::uint64_t> timeout_ms, std::uint64_t fallback,
                                    std::uint64_t max_ms, std::chrono::milliseconds pause, std::string error_prefix,
                                    std::string url) {
  const auto timeout = std::clamp<std::uint64_t>(timeout_ms.value_or(fallback), 200, max_ms);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    auto answer = common::joined(co_await discovery::run_blocking([&query] { return query(); }));
    if (answer && *answer) co_return ordered_json(true);
    if (Clock::now() >= deadline) {
      if (!answer) co_return std::unexpected(error_prefix + url + " (" + answer.error() + ")");
      co_return ordered_json(false);
    }
    co_await sleep_for(pause);
  }
}

}  // namespace

// ---- readiness ------------------------------------------------------------------

awaitable<Outcome> get_rtsp_player_session_count(std::string rtsp_url) {
  auto n = common::joined(
      co_await discovery::run_blocking([&rtsp_url] { return rtsp::count_rtsp_player_sessions(rtsp_url); }));
  if (!n) co_return std::unexpected(n.error());
  co_return ordered_json(static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 0xFFFFFFFFu)));
}

awaitable<Outcome> wait_for_rtsp_player_ready(std::string rtsp_url, std::optional<std::uint64_t> timeout_ms) {
  Query q = [rtsp_url]() -> std::expected<bool, std::string> {
    auto n = rtsp::count_rtsp_player_sessions(rtsp_url);
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  };
  co_return co_await wait_until(q, timeout_ms, 3000, 10000, 200ms, "timed out waiting for rtsp player to connect: ",
                                rtsp_url);
}

awaitable<Outcome> wait_for_rtsp_stream_ready(std::string rtsp_url, std::optional<std::uint64_t> timeout_ms) {
  Query q = [rtsp_url] { return rtsp::is_rtsp_stream_published(rtsp_url); };
  co_return co_await wait_until(q, timeout_ms, 6000, 15000, 150ms, "timed out waiting for rtsp stream to publish: ",
                                rtsp_url);
}

// ---- start and stop -------------------------------------------------------------

awaitable<std::expected<void, std::string>> start_mirroring_inner(host::Host& app, const std::string& rtsp_url,
                                                                  const MirrorConfig& config) {
  auto& state = app.state<StreamingState>();
  const auto plan = rtsp::build_rtsp_pipeline_plan(config);
  common::logging::info(rtsp::kRtspPlanLogTarget, "[RTSP] start_mirroring called: rtsp_url=" + rtsp_url);
  for (const auto& line : rtsp::rtsp_pipeline_plan_log_lines(config, plan))
    common::logging::info(rtsp::kRtspPlanLogTarget, line);

  rtsp::emit_rtsp_startup_stage(app, stage("preflight", "running", "native_preflight", "正在执行 ScreenCaptureKit 预检",
                                           "正式 RTSP 推流前，先确认可收到首帧", std::nullopt));
  preflight_sender(app, {0, "preparing", "native_preflight", "正在执行 ScreenCaptureKit 预检", std::nullopt, true});

  capture::macos::NativeCaptureSmokeTestRequest pre;
  pre.source_id = config.source_id;
  pre.monitor_index = config.monitor_index;
  pre.width = config.width;
  pre.height = config.height;
  pre.framerate = config.framerate;
  pre.audio_enabled = false;
  pre.duration_ms = 450;
  auto result = co_await capture::macos::run_native_capture_smoke_test(pre);
  if (!result) co_return std::unexpected(result.error());
  recorded_line(app, "[Native RTSP Preflight] source=" + result->resolved_source_name +
                         " display_id=" + std::to_string(result->resolved_display_id) +
                         " strategy=" + result->match_strategy + " frames=" + std::to_string(result->screen_frame_count) +
                         " duration=" + std::to_string(result->duration_ms) + "ms");
  for (const auto& note : result->notes) recorded_line(app, "[Native RTSP Preflight] " + note);
  if (!result->first_frame_received) {
    const std::string refusal = "原生采集预检未收到首帧，已阻止进入正式 RTSP 推流";
    preflight_sender(app, {0, "failed", "native_preflight", "原生采集预检未收到首帧", refusal, false});
    rtsp::emit_rtsp_startup_stage(app, stage("preflight", "failed", "native_preflight", "原生采集预检未收到首帧",
                                             "已阻止进入正式 RTSP 推流", refusal));
    co_return std::unexpected(refusal);
  }
  rtsp::emit_rtsp_startup_stage(
      app, stage("preflight", "passed", "native_preflight", "ScreenCaptureKit 预检已收到首帧",
                 "display_id=" + std::to_string(result->resolved_display_id) +
                     " frames=" + std::to_string(result->screen_frame_count) +
                     " duration=" + std::to_string(result->duration_ms) + "ms",
                 std::nullopt));
  common::logging::info(rtsp::kRtspPlanLogTarget,
                        "[RTSP] native preflight passed: display_id=" + std::to_string(result->resolved_display_id) +
                            " frames=" + std::to_string(result->screen_frame_count) +
                            " duration_ms=" + std::to_string(result->duration_ms) +
                            " monitor_index=" + common::debug_text(result->resolved_monitor_index));

  if (rtsp::plan_runs_encoder_probe(plan)) {
    namespace ne = publisher::native_encoder;
    const std::string preferred = rtsp::to_string(plan.preferred_encoder);
    rtsp::emit_rtsp_startup_stage(app, stage("probe", "running", preferred, "正在执行原生编码探测",
                                             "验证 ScreenCaptureKit + VideoToolbox 编码输出是否就绪", std::nullopt));
    ne::EncoderProbeConfig pc;
    pc.source_id = config.source_id;
    pc.monitor_index = config.monitor_index;
    pc.width = native_width(config);
    pc.height = native_height(config);
    pc.fps = config.framerate ? std::max<std::uint32_t>(*config.framerate, 1) : 25;
    const auto kbps = config.bitrate ? parse_unsigned(parse_bitrate_kbps(config.bitrate), 0xFFFFFFFFull) : std::nullopt;
    pc.bitrate_kbps = kbps ? static_cast<std::uint32_t>(*kbps) : 6000;
    pc.duration_ms = 700;
    ne::EncoderPlanSection section;
    section.keeps_legacy_ffmpeg_bridge = plan.keeps_legacy_ffmpeg_bridge;
    section.preferred_encoder = static_cast<ne::VideoEncoderBackend>(static_cast<std::uint8_t>(plan.preferred_encoder));
    auto probe = co_await discovery::run_blocking([&section, &pc] { return ne::probe_video_encoder(section, pc); });
    if (!probe) co_return std::unexpected("Native encoder probe task failed: " + probe.error());
    const bool active_native = plan.active_encoder == rtsp::VideoEncoderBackend::MacosVideoToolboxH264 ||
                               plan.active_encoder == rtsp::VideoEncoderBackend::WindowsMediaFoundationH264;
    const std::string requested(ne::backend_word(probe->requested));
    logged_line(app, "[Native Encoder Probe] requested=" + requested +
                         " runtime_supported=" + debug_flag(probe->runtime_supported) +
                         " hardware_accelerated=" + debug_flag(probe->hardware_accelerated) +
                         " session_created=" + debug_flag(probe->session_created) +
                         " session_prepared=" + debug_flag(probe->session_prepared) +
                         " live_encode_attempted=" + debug_flag(probe->live_encode_attempted) +
                         " encoded_samples=" + std::to_string(probe->encoded_samples) +
                         " encoded_bytes=" + std::to_string(probe->encoded_bytes) +
                         " keyframes=" + std::to_string(probe->keyframes) +
                         " parameter_sets=" + std::to_string(probe->parameter_sets) +
                         " pipeline_ready=" + debug_flag(probe->pipeline_ready) +
                         " active_uses_native_backend=" + debug_flag(active_native));
    for (const auto& note : probe->notes) logged_line(app, "[Native Encoder Probe] " + note);
    rtsp::emit_rtsp_startup_stage(
        app, stage("probe", probe->pipeline_ready ? "passed" : "warning", requested,
                   probe->pipeline_ready ? "原生编码探测已拿到可复用 H264 输出" : "原生编码探测完成，但尚未确认完整可复用输出",
                   "runtime_supported=" + debug_flag(probe->runtime_supported) +
                       " hardware_accelerated=" + debug_flag(probe->hardware_accelerated) +
                       " encoded_samples=" + std::to_string(probe->encoded_samples) +
                       " encoded_bytes=" + std::to_string(probe->encoded_bytes),
                   std::nullopt));
  }

  if (const auto refusal = rtsp::publisher_backend_refusal(plan.publisher_backend); !refusal.empty())
    co_return std::unexpected(refusal);
  co_return co_await start_legacy_rtsp_mirroring(app, state, rtsp_url, config);
}

awaitable<std::expected<void, std::string>> stop_mirroring_inner(host::Host& app) {
  common::logging::info(rtsp::kRtspModuleTarget, "[RTSP] stop_mirroring called");
  auto& state = app.state<StreamingState>();
  common::logging::info(kRtspLogTarget, "[RTSP][Legacy] stop_legacy_rtsp_mirroring called");
  std::string backend;
  {
    auto g = state.active_backend.lock();
    if (!g) co_return std::unexpected(std::string(common::kPoisonedLock));
    backend = (*g)->value_or("rtsp_startup");
    if (backend.empty()) backend = "rtsp_startup";
  }
  // A start still under way gives up at its next step.
  state.stop_generation.fetch_add(1);
  emit_rtsp_sender_state(app, {state.session_counter.load(), "stopped", backend, "RTSP sender 已停止并清理会话资源",
                               std::nullopt, false});
  // Every step runs whatever an earlier one met; the first error is the answer.
  auto result = common::joined(co_await discovery::run_blocking([&state] { return stop_existing_processes(state); }));
  if (auto g = state.active_backend.lock()) {
    (*g)->reset();
  } else if (result) {
    result = std::unexpected(std::string(common::kPoisonedLock));
  }
  (void)co_await discovery::run_blocking([&app] {
    rtsp::auto_export_rtsp_debug_snapshot(app);
    return 0;
  });
  if (result)
    common::logging::info(rtsp::kRtspModuleTarget, "[RTSP] Killed streaming processes");
  else
    common::logging::error(rtsp::kRtspModuleTarget, "[RTSP] stop_mirroring failed: " + result.error());
  co_return result;
}

namespace {
// Frees the start guard however the start ends, also when its task is dropped.
struct StartGuard {
  std::atomic<bool>* flag;
  ~StartGuard() { flag->store(false); }
};
}  // namespace

awaitable<Outcome> start_mirroring(host::Host& app, StreamingState& state, std::string rtsp_url,
                                   nlohmann::json config_json) {
  auto config = read_mirror_config(config_json);
  if (!config) co_return std::unexpected(config.error());
  bool expected = false;
  if (!state.start_in_progress.compare_exchange_strong(expected, true)) {
    logged_line(app, "[RTSP Guard] 后端已忽略重复 start_mirroring 请求: " + rtsp_url);
    // The page learns that nothing was started for this request.
    co_return std::unexpected("已有 RTSP 推流正在启动，已忽略重复 start_mirroring 请求: " + rtsp_url);
  }
  StartGuard guard{&state.start_in_progress};
  co_return done(co_await start_mirroring_inner(app, rtsp_url, *config));
}

awaitable<Outcome> stop_mirroring(host::Host& app, StreamingState&) { co_return done(co_await stop_mirroring_inner(app)); }

// ---- smoke test -----------------------------------------------------------------

awaitable<Outcome> run_rtsp_smoke_test(host::Host& app, StreamingState& state, nlohmann::json request_json) {
  auto request = rtsp::read_rtsp_smoke_test_request(request_json);
  if (!request) co_return std::unexpected(request.error());
  const std::string url =
      request->rtsp_url.value_or("rtsp://127.0.0.1:8554/live/smoke-test-" + diagnostics::local_stamp("%Y%m%d%H%M%S"));
  const auto run_ms = std::clamp<std::uint64_t>(request->run_duration_ms.value_or(1800), 800, 120000);
  if (auto r = reset_rtsp_debug_history(state)) co_return std::unexpected(*r);
  MirrorConfig config = request->config;
  if (auto h = common::joined(
          co_await discovery::run_blocking([&config] { return rtsp::hydrate_rtsp_smoke_test_config(config); }));
      !h)
    co_return std::unexpected(h.error());
  if (auto s = co_await start_mirroring_inner(app, url, config); !s) co_return std::unexpected(s.error());
  co_await sleep_for(std::chrono::milliseconds(run_ms));
  if (auto s = co_await stop_mirroring_inner(app); !s) co_return std::unexpected(s.error());
  auto report = rtsp::snapshot_rtsp_smoke_test_report(state, url);
  if (!report) co_return std::unexpected(report.error());
  co_return rtsp::to_json(*report);
}

}  // namespace publisher::legacy_rtsp
