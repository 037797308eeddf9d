#include "rtsp/legacy_rtsp.hpp"

#include "capture/macos.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "discovery/blocking.hpp"
#include "host/host.hpp"
#include "rtsp/events.hpp"
#include "rtsp/log_forwarder.hpp"
#include "capture/publisher/native_h264_bridge.hpp"
#include "rtsp/native_rtsp_publisher.hpp"
#include "rtsp/native_video_pump.hpp"
#include "rtsp/port_owner.hpp"
#include "rtsp/start_mode.hpp"
#include "rtsp/zlm_api.hpp"
#include "rtsp/zlm_runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace publisher::legacy_rtsp {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::logging::info;

namespace {

std::unexpected<std::string> poisoned() { return std::unexpected(std::string(common::kPoisonedLock)); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

RtspSenderStateEvent sender(std::uint64_t session, std::string state, std::string backend, std::string detail,
                            std::optional<std::string> error, bool recoverable) {
  return {session, std::move(state), std::move(backend), std::move(detail), std::move(error), recoverable};
}
RtspStartupStageEvent stage(std::uint64_t session, std::string status, std::string backend, std::string summary,
                            std::string detail, std::optional<std::string> error) {
  return {session, "sender", std::move(status), std::move(backend), std::move(summary), std::move(detail),
          std::move(error)};
}

// Whether a mode's stream carries the system sound when it is asked for: the
// native modes capture it themselves, ffmpeg's own only from a named device.
bool mode_carries_sound(RtspVideoStartupMode mode, const MirrorConfig& c) {
  if (!c.audio_enabled.value_or(false)) return false;
  if (mode == RtspVideoStartupMode::NativeRtspPublish || mode == RtspVideoStartupMode::NativeH264Publish) return true;
  if (!c.audio_device) return false;
  const auto d = common::utf8::trim(*c.audio_device);
  return !d.empty() && d != "none";
}

struct StartFacts {
  std::uint64_t session = 0;
  std::uint32_t width = 1920, height = 1080;
  bool audio = false;
  RtspRuntimeStatsEvent stats(std::string phase, std::string backend, std::optional<std::string> error) const {
    RtspRuntimeStatsEvent e;
    e.session_id = session;
    e.phase = std::move(phase);
    e.backend = std::move(backend);
    e.audio_enabled = audio;
    e.width = width;
    e.height = height;
    e.last_error = std::move(error);
    return e;
  }
};

constexpr const char* kStartup = "rtsp_startup";

void emit_only(host::Host& app, const std::string& line) {
  try {
    app.emit(kFfmpegLogEvent, nlohmann::json(line));
  } catch (...) {
  }
}

// Puts a value into a slot unless a stop has come since the start began.
// The check and the write share the slot's lock, and a stop raises the
// generation before it takes any slot, so either the stop finds the value
// or the start sees the stop.
template <class T>
std::expected<bool, std::string> put_unless_stopped(StreamingState& state, std::uint64_t generation,
                                                   common::Poisonable<T>& slot, T value) {
  auto g = slot.lock();
  if (!g) return poisoned();
  if (state.stop_generation.load() != generation) return false;
  **g = std::move(value);
  return true;
}

// A mode's pieces that are not in a slot yet; whatever is left is ended.
struct Held {
  SharedChild ffmpeg;
  ~Held() {
    if (ffmpeg) ffmpeg->kill();
  }
};

std::string x11_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d ? d : ":0";
}

}  // namespace

// ---- pump handle ----------------------------------------------------------------

NativeVideoPumpHandle::NativeVideoPumpHandle(std::shared_ptr<std::atomic<bool>> stop_flag,
                                             std::shared_ptr<std::atomic<bool>> finished,
                                             std::shared_ptr<std::atomic<bool>> panicked, std::thread thread)
    : stop_flag_(std::move(stop_flag)), finished_(std::move(finished)), panicked_(std::move(panicked)),
      join_handle_(std::move(thread)) {}

// The stop routines join the pump on the blocking pool before they let go.
// One still running here lost its stop: a start's result dropped on the pool
// or with the runtime, or the streaming state going at exit, on the main
// thread; never a loop thread. The pump reads its flag every 100 ms (a write
// into an ffmpeg that stopped reading gives up after 3 s).
NativeVideoPumpHandle::~NativeVideoPumpHandle() {
  if (!join_handle_ || !join_handle_->joinable()) return;
  stop_flag_->store(true);
  join_handle_->join();
}

std::expected<void, std::string> NativeVideoPumpHandle::stop_and_join() {
  stop_flag_->store(true);
  if (join_handle_ && join_handle_->joinable()) join_handle_->join();
  join_handle_.reset();
  if (panicked_->load()) return std::unexpected(std::string("Native video pump thread panicked"));
  return {};
}

// ---- values of the request ------------------------------------------------------

std::uint32_t native_width(const MirrorConfig& c) { return c.width ? std::max<std::uint32_t>(*c.width, 1) : 1920; }
std::uint32_t native_height(const MirrorConfig& c) { return c.height ? std::max<std::uint32_t>(*c.height, 1) : 1080; }
std::uint32_t native_fps(const MirrorConfig& c) { return std::clamp<std::uint32_t>(c.framerate.value_or(25), 1, 25); }
std::uint32_t native_bitrate_kbps(const MirrorConfig& c) {
  const auto v = parse_unsigned(parse_bitrate_kbps(c.bitrate), 0xFFFFFFFFull);
  return std::max<std::uint32_t>(v ? static_cast<std::uint32_t>(*v) : 6000, 1);
}

std::string started_message(RtspVideoStartupMode mode) { return start_mode(mode).texts().started; }

std::string ffmpeg_program() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    const auto beside = exe.parent_path() / "ffmpeg";
    if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
  }
  return "ffmpeg";
}

// ---- input check ----------------------------------------------------------------

namespace {

std::expected<capture::macos::NativeDisplayTarget, std::string> checked_target(const MirrorConfig& c) {
  auto target = capture::macos::resolve_native_display_target(c.source_id, c.monitor_index);
  if (!target) return std::unexpected(target.error());
  if (c.crop_x && c.crop_y && c.crop_w && c.crop_h) {
    const bool whole = target->x && target->y && target->width && target->height && *target->x == *c.crop_x &&
                       *target->y == *c.crop_y && *target->width == *c.crop_w && *target->height == *c.crop_h;
    if (!whole)
      return std::unexpected(
          "Native RTSP input currently only supports full-display capture, but requested crop does not match "
          "selected display " +
          target->source_name);
  }
  return target;
}

}  // namespace

std::expected<void, std::string> validate_native_video_input(const MirrorConfig& config) {
  auto t = checked_target(config);
  if (!t) return std::unexpected(t.error());
  return {};
}

// ---- stopping -------------------------------------------------------------------

// Each slot is emptied under its lock; what it held is stopped after the
// lock is released, so nobody waits on a slot while a child dies or a
// thread ends. A piece that fails to stop (or a poisoned slot) does not keep
// the others running: every piece is tried and the first error is reported.
namespace {

struct FirstError {
  std::optional<std::string> error;
  void note(const std::expected<void, std::string>& r) {
    if (!r && !error) error = r.error();
  }
  std::expected<void, std::string> result() const {
    if (error) return std::unexpected(*error);
    return {};
  }
};

template <class T>
std::optional<T> take(common::Poisonable<T>& slot, FirstError& errors) {
  auto g = slot.lock();
  if (!g) {
    errors.note(poisoned());
    return std::nullopt;
  }
  return std::exchange(**g, T{});
}

}  // namespace

std::expected<void, std::string> stop_ffmpeg_and_native_pumps(StreamingState& state) {
  FirstError errors;
  // ffmpeg first: a bridge or pump that writes to it then ends at once.
  if (auto ffmpeg = take(*state.ffmpeg_child, errors); ffmpeg && *ffmpeg) {
    info(kRtspLogTarget, "[RTSP][Legacy] stopping ffmpeg child");
    (*ffmpeg)->kill();
    info(kRtspLogTarget, "[RTSP][Legacy] ffmpeg child stopped");
  }
  if (auto run = take(state.mode_run, errors); run && *run) {
    const std::string what = (*run)->what();
    info(kRtspLogTarget, "[RTSP][Legacy] stopping " + what);
    auto r = (*run)->stop();
    errors.note(r);
    if (r) info(kRtspLogTarget, "[RTSP][Legacy] " + what + " stopped");
  }
  return errors.result();
}

std::expected<void, std::string> stop_existing_processes(StreamingState& state) {
  info(kRtspLogTarget, "[RTSP][Legacy] stop_existing_processes begin");
  FirstError errors;
  errors.note(stop_ffmpeg_and_native_pumps(state));
  if (auto server = take(state.media_server_child, errors); server && *server) {
    info(kRtspLogTarget, "[RTSP][Legacy] stopping MediaServer child");
    (*server)->kill();
    info(kRtspLogTarget, "[RTSP][Legacy] MediaServer child stopped");
  }
  if (errors.error)
    common::logging::error(kRtspLogTarget, "[RTSP][Legacy] stop_existing_processes done with error: " + *errors.error);
  else
    info(kRtspLogTarget, "[RTSP][Legacy] stop_existing_processes done");
  return errors.result();
}

// ---- the start ------------------------------------------------------------------

namespace {

constexpr const char* kRtspWhat = "RTSP";
constexpr const char* kApiWhat = "the media server API";

// Another program (or a media server left over from an earlier run) on one
// of the media server's ports would answer in place of ours.
std::expected<void, std::string> ports_free(std::uint16_t rtsp_port) {
  for (auto [port, what] : {std::pair{rtsp_port, kRtspWhat}, std::pair{rtsp::kZlmApiPort, kApiWhat}})
    if (auto holder = tcp_listener_on(port)) return std::unexpected(port_taken_message(port, what, *holder));
  return {};
}

// Whether the listener on the port is our child's. When /proc shows no
// listener or no process holding it, it cannot tell: the API's answer to our
// secret decides alone.
std::expected<void, std::string> owned_by(pid_t pid, std::uint16_t port, const char* what) {
  auto holder = tcp_listener_on(port);
  if (!holder) return {};
  if (!holder->pids.empty() && std::find(holder->pids.begin(), holder->pids.end(), pid) == holder->pids.end())
    return std::unexpected(port_taken_message(port, what, *holder));
  return {};
}

// Why a look at the started media server failed. The start gives up at once
// on `exited` and `port_taken`, and waits on the others (a server still
// coming up, a look that failed itself).
struct OwnServerFault {
  enum class Code { exited, port_taken, api_silent, look_failed };
  Code code;
  std::string message;
};

// One look at the started media server: still running, its own listeners,
// and its API answers our secret. Blocking.
std::expected<void, OwnServerFault> check_own_media_server(const SharedChild& child, std::uint16_t port) {
  using Code = OwnServerFault::Code;
  if (!child->running()) {
    for (auto [p, what] : {std::pair{port, kRtspWhat}, std::pair{rtsp::kZlmApiPort, kApiWhat}})
      if (auto holder = tcp_listener_on(p))
        return std::unexpected(
            OwnServerFault{Code::exited, "MediaServer exited during startup: " + port_taken_message(p, what, *holder)});
    return std::unexpected(OwnServerFault{Code::exited, "MediaServer exited during startup"});
  }
  for (auto [p, what] : {std::pair{port, kRtspWhat}, std::pair{rtsp::kZlmApiPort, kApiWhat}})
    if (auto r = owned_by(child->pid(), p, what); !r) return std::unexpected(OwnServerFault{Code::port_taken, r.error()});
  if (auto doc = rtsp::zlm_api_get(rtsp::media_list_path(std::nullopt)); !doc)
    return std::unexpected(OwnServerFault{Code::api_silent, "MediaServer API did not answer: " + doc.error()});
  return {};
}

// A stop routine on the blocking pool (children die, threads join there),
// its error the start's. Not a template: g++ 12 mixes up the lambdas of
// coroutine template instances.
using StopRoutine = std::expected<void, std::string> (*)(StreamingState&);
asio::awaitable<std::expected<void, std::string>> stopped_off_loop(StopRoutine stop, StreamingState& state) {
  auto pending = discovery::run_blocking([stop, &state] { return stop(state); });
  co_return common::joined(co_await std::move(pending));
}

constexpr auto kOwnServerLimit = 3000ms;
constexpr auto kStreamAppearLimit = 8000ms;

}  // namespace

asio::awaitable<std::expected<void, std::string>> wait_for_rtsp_listener(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  for (int attempt = 0; attempt < 10; ++attempt) {
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      boost::system::error_code ignored;
      s.close(ignored);
      co_return std::expected<void, std::string>{};
    }
    co_await sleep_for(200ms);
  }
  co_return std::unexpected("ZLMediaKit did not open RTSP listener on port " + std::to_string(port));
}

asio::awaitable<std::expected<void, std::string>> start_legacy_rtsp_mirroring(host::Host& app, StreamingState& state,
                                                                              std::string rtsp_url,
                                                                              MirrorConfig config) {
  using Result = std::expected<void, std::string>;
  auto& modes = native_modes();
  info(kRtspLogTarget, "[RTSP][Legacy] start_legacy_rtsp_mirroring called: rtsp_url=" + rtsp_url);
  const std::uint64_t generation = state.stop_generation.load();
  StartFacts f;
  f.session = state.session_counter.fetch_add(1) + 1;
  const auto stopped = [&] { return state.stop_generation.load() != generation; };

  emit_rtsp_sender_state(app, sender(f.session, "preparing", kStartup, "正在清理旧会话并准备启动 RTSP sender",
                                     std::nullopt, true));
  emit_rtsp_startup_stage(app, stage(f.session, "running", kStartup, "正在清理旧会话并准备启动 RTSP sender",
                                     "启动阶段已进入 sender 编排流程", std::nullopt));
  auto cleared = co_await stopped_off_loop(stop_existing_processes, state);
  if (!cleared) co_return cleared;
  if (stopped()) co_return std::unexpected(std::string(kStartCancelled));

  // Media server.
  auto paths = prepare_zlm_runtime(app);
  if (!paths) co_return std::unexpected(paths.error());
  std::vector<std::string> argv = {modes.media_server_program()};
  for (auto& a : build_media_server_args(*paths)) argv.push_back(std::move(a));
  const std::uint16_t port = parse_rtsp_port(rtsp_url);
  if (auto free = common::joined(co_await discovery::run_blocking([port] { return ports_free(port); })); !free) {
    common::logging::error(kRtspLogTarget, "[RTSP][Legacy] " + free.error());
    co_return free;
  }
  common::process::SpawnOptions server_options;
  server_options.cwd = paths->runtime_dir.string();
  auto server = common::process::Child::spawn(argv, server_options);
  if (!server) co_return std::unexpected("Failed to start bundled MediaServer: " + server.error());
  auto server_child = std::make_shared<common::process::Child>(std::move(*server));
  {
    auto put = put_unless_stopped(state, generation, state.media_server_child, server_child);
    if (!put || !*put) {
      server_child->kill();
      co_return put ? Result(std::unexpected(std::string(kStartCancelled))) : Result(std::unexpected(put.error()));
    }
  }
  emit_only(app, "Bundled ZLMediaKit MediaServer started with config " +
                     common::utf8::lossy(paths->config_path.string()));
  spawn_log_forwarder(app, *state.tasks, server_child, kFfmpegLogEvent, kMediaServerLabel);
  if (auto listening = co_await wait_for_rtsp_listener(port); !listening) {
    if (stopped()) co_return std::unexpected(std::string(kStartCancelled));
    auto cleared = co_await stopped_off_loop(stop_existing_processes, state);
    if (!cleared) co_return cleared;
    co_return listening;
  }
  if (stopped()) co_return std::unexpected(std::string(kStartCancelled));
  // The listener that answered must be the server we started.
  for (const auto until = std::chrono::steady_clock::now() + kOwnServerLimit;;) {
    auto looked =
        co_await discovery::run_blocking([&server_child, port] { return check_own_media_server(server_child, port); });
    auto own = looked ? std::move(*looked)
                      : std::unexpected(OwnServerFault{OwnServerFault::Code::look_failed, looked.error()});
    if (stopped()) co_return std::unexpected(std::string(kStartCancelled));
    if (own) break;
    if (!server_child->running() || std::chrono::steady_clock::now() >= until ||
        own.error().code == OwnServerFault::Code::exited || own.error().code == OwnServerFault::Code::port_taken) {
      common::logging::error(kRtspLogTarget, "[RTSP][Legacy] " + own.error().message);
      auto cleared = co_await stopped_off_loop(stop_existing_processes, state);
      if (!cleared) co_return cleared;
      co_return std::unexpected(own.error().message);
    }
    co_await sleep_for(200ms);
  }

  // The modes in order; a request native capture cannot serve goes to ffmpeg's own.
  std::vector<const StartMode*> list = start_modes();
  if (auto valid = common::joined(co_await discovery::run_blocking([&] { return modes.validate_input(config); }));
      !valid) {
    emit_runtime_log(app, "[Native RTSP Input] Falling back to legacy avfoundation video capture: " + valid.error());
    list = {&start_mode(RtspVideoStartupMode::LegacyAvfoundation)};
  }
  const FfmpegSlot ffmpeg_slot = state.ffmpeg_child;
  std::optional<std::string> last_error;
  f.width = config.width ? std::max<std::uint32_t>(*config.width, 1) : 1920;
  f.height = config.height ? std::max<std::uint32_t>(*config.height, 1) : 1080;
  f.audio = config.audio_enabled.value_or(false);
  // Why the modes that carry the system sound did not come up, for a start
  // that ends up without it.
  std::optional<std::string> sound_error;

  for (const StartMode* backend : list) {
    const auto mode = backend->mode();
    const std::string name(mode_name(mode));
    const ModeTexts t = backend->texts();
    ModeStart s{app, rtsp_url, config, f.session, config, std::nullopt, std::nullopt, ffmpeg_slot};
    if (auto prepared = common::joined(co_await discovery::run_blocking([&] { return backend->prepare(s); }));
        !prepared)
      co_return std::unexpected(prepared.error());
    {
      auto g = state.active_backend.lock();
      if (!g) co_return poisoned();
      **g = name;
    }
    emit_rtsp_runtime_stats(app, f.stats("starting", name, std::nullopt));
    emit_rtsp_sender_state(app, sender(f.session, "preparing", name, "正在尝试 " + name, std::nullopt, true));
    emit_rtsp_startup_stage(app, stage(f.session, "running", name, "正在尝试 " + name,
                                       "Sender 正在选择并启动可用发布链路", std::nullopt));
    emit_runtime_log(app, t.tried);

    std::optional<std::string> mode_error;
    Held held;
    std::shared_ptr<ModeRun> run;
    if (t.handshake_state) {
      emit_rtsp_sender_state(app, sender(f.session, "handshaking", name, t.handshake_state, std::nullopt, true));
      emit_rtsp_startup_stage(app, stage(f.session, "running", name, t.handshake_summary, t.handshake_detail,
                                         std::nullopt));
    }
    if (backend->uses_ffmpeg()) {
      common::process::SpawnOptions ffmpeg_options;
      ffmpeg_options.cwd = paths->runtime_dir.string();
      if (backend->feeds_ffmpeg()) ffmpeg_options.in = common::process::Stdio::Capture;
      if (s.audio_input) ffmpeg_options.pass_fds = {s.audio_input->theirs.fd()};
      auto spawned =
          common::process::Child::spawn(modes.ffmpeg_command(mode, rtsp_url, s.told, s.audio_fd), ffmpeg_options);
      // ffmpeg holds its end now; ours would keep its input open after the writer went.
      if (s.audio_input) s.audio_input->theirs = native_h264_bridge::AudioWriter(-1);
      if (!spawned) {
        last_error = "Failed to start bundled ffmpeg for mode " + name + ": " + spawned.error();
        continue;
      }
      held.ffmpeg = std::make_shared<common::process::Child>(std::move(*spawned));
      spawn_log_forwarder(app, *state.tasks, held.ffmpeg, kFfmpegLogEvent, kFfmpegLabel);
      co_await sleep_for(800ms);
      if (stopped()) co_return std::unexpected(std::string(kStartCancelled));
      // An ffmpeg that gave up (bad input, no encoder) is no mode that came up.
      if (!held.ffmpeg->running()) {
        mode_error = "ffmpeg exited during startup of mode " + name;
      } else {
        auto put = put_unless_stopped(state, generation, *state.ffmpeg_child, held.ffmpeg);
        if (!put) co_return std::unexpected(put.error());
        if (!*put) co_return std::unexpected(std::string(kStartCancelled));
        held.ffmpeg = nullptr;  // the slot has it now
      }
    }
    if (!mode_error) {
      auto started = common::joined(co_await discovery::run_blocking([&] { return backend->start_native(s); }));
      if (!started) {
        mode_error = started.error();
      } else if (*started) {
        run = *started;
        auto put = put_unless_stopped(state, generation, state.mode_run, run);
        if (!put || !*put) {
          common::joined(co_await discovery::run_blocking([&] { return run->stop(); }));
          co_return put ? Result(std::unexpected(std::string(kStartCancelled))) : Result(std::unexpected(put.error()));
        }
      }
    }

    // Up means still running: the mode's ffmpeg, or without one what it runs.
    const auto still_up = [&]() -> bool {
      if (!backend->uses_ffmpeg()) {
        if (run && run->running()) return true;
        mode_error = "Native RTSP publisher stopped during startup";
        return false;
      }
      SharedChild running;
      if (auto g = state.ffmpeg_child->lock()) running = **g;
      if (running && running->running()) return true;
      mode_error = "ffmpeg exited during startup of mode " + name;
      return false;
    };
    if (!mode_error) {
      if (t.warm_up) {
        emit_runtime_log(app, t.warm_up);
        co_await sleep_for(t.wait);
        if (stopped()) co_return std::unexpected(std::string(kStartCancelled));
      }
      bool alive = still_up();
      // Up means published: the stream is there on our media server.
      if (alive) {
        const std::string publish_url = build_local_publish_url(rtsp_url);
        for (const auto until = std::chrono::steady_clock::now() + kStreamAppearLimit;;) {
          auto there = common::joined(
              co_await discovery::run_blocking([&publish_url] { return rtsp::is_rtsp_stream_published(publish_url); }));
          if (stopped()) co_return std::unexpected(std::string(kStartCancelled));
          if (there && *there) break;
          alive = still_up();
          if (!alive) break;
          if (std::chrono::steady_clock::now() >= until) {
            alive = false;
            mode_error = "mode " + name + " published nothing: " + publish_url + " did not appear on the media server within " +
                         std::to_string(kStreamAppearLimit.count()) + " ms" + (there ? "" : " (" + there.error() + ")");
            break;
          }
          co_await sleep_for(150ms);
        }
      }
      if (alive) {
        emit_only(app, t.started);
        // Sound was asked for: a mode that came up without it says so and why.
        std::optional<std::string> no_sound;
        if (f.audio && !mode_carries_sound(mode, config))
          no_sound = "本次投屏没有声音：" +
                     sound_error.value_or(std::string("没有可用的系统声音来源（未选择音频设备）"));
        if (no_sound) emit_runtime_log(app, "[RTSP][Audio] " + *no_sound);
        emit_rtsp_sender_state(app, sender(f.session, "streaming", name, "RTSP sender 已进入 streaming 状态",
                                           no_sound, false));
        emit_rtsp_startup_stage(app, stage(f.session, "passed", name, "RTSP sender 已进入 streaming 状态",
                                           "发送阶段已完成启动并开始稳定推流", std::nullopt));
        emit_rtsp_runtime_stats(app, f.stats("streaming", name, std::nullopt));
        co_return Result{};
      }
    }

    const std::string e = *mode_error;
    emit_runtime_log(app, "[RTSP][Fallback] mode=" + name + " startup failed, trying next path: " + e);
    emit_rtsp_sender_state(app, sender(f.session, "recovering", name,
                                       "当前链路启动失败，正在切换下一条 fallback 路径", e, true));
    emit_rtsp_startup_stage(app, stage(f.session, "warning", name, "当前链路启动失败，正在切换下一条 fallback 路径", e, e));
    emit_rtsp_runtime_stats(app, f.stats("recovering", name, e));
    if (f.audio && mode_carries_sound(mode, config) && !sound_error) sound_error = name + " 启动失败：" + e;
    last_error = e;
    auto cleared = co_await stopped_off_loop(stop_ffmpeg_and_native_pumps, state);
    if (!cleared) co_return cleared;
    if (stopped()) co_return std::unexpected(std::string(kStartCancelled));
  }

  auto ended = co_await stopped_off_loop(stop_existing_processes, state);
  if (!ended) co_return ended;
  const std::string message = last_error.value_or("RTSP startup failed: no available publish path succeeded");
  emit_rtsp_runtime_stats(app, f.stats("failed", kStartup, message));
  emit_rtsp_sender_state(app, sender(f.session, "failed", kStartup, "没有可用的 RTSP sender 路径启动成功", message, false));
  emit_rtsp_startup_stage(app, stage(f.session, "failed", kStartup, "没有可用的 RTSP sender 路径启动成功",
                                     "Sender 启动阶段已终止", message));
  co_return std::unexpected(message);
}

// ---- mode 0 ---------------------------------------------------------------------

std::expected<std::shared_ptr<NativeRtspPublishHandle>, std::string> start_native_rtsp_publisher(
    host::Host& app, const std::string& rtsp_url, const MirrorConfig& config, std::uint64_t session_id) {
  return native_modes().start_rtsp_publisher(app, rtsp_url, config, session_id);
}

// ---- defaults -------------------------------------------------------------------

namespace {

std::vector<std::string> default_ffmpeg_command(RtspVideoStartupMode mode, const std::string& url,
                                                const MirrorConfig& config, std::optional<int> audio_fd) {
  X11ScreenInput screen;
  screen.display = x11_display();
  if (mode == RtspVideoStartupMode::LegacyAvfoundation) {
    // ffmpeg grabs the chosen monitor's area of the X screen when it resolves.
    if (auto t = capture::macos::resolve_native_display_target(config.source_id, config.monitor_index);
        t && t->x && t->y && t->width && t->height)
      screen.area = X11ScreenInput::Area{*t->x, *t->y, *t->width, *t->height};
  }
  std::vector<std::string> argv = {ffmpeg_program()};
  for (auto& a : build_ffmpeg_args_for_mode(mode, url, config, audio_fd, screen)) argv.push_back(std::move(a));
  return argv;
}

NativeModes make_default_modes();

}  // namespace

NativeModes& native_modes() {
  static NativeModes modes = make_default_modes();
  return modes;
}

namespace {
NativeModes make_default_modes() {
  NativeModes m;
  m.start_rtsp_publisher = [](host::Host& app, const std::string& url, const MirrorConfig& c, std::uint64_t session)
      -> std::expected<std::shared_ptr<NativeRtspPublishHandle>, std::string> {
    native_rtsp_publisher::NativeRtspPublishConfig pc;
    pc.publish_url = build_local_publish_url(url);
    pc.source_id = c.source_id;
    pc.monitor_index = c.monitor_index;
    pc.session_id = session;
    pc.width = native_width(c);
    pc.height = native_height(c);
    pc.fps = native_fps(c);
    pc.bitrate_kbps = native_bitrate_kbps(c);
    pc.audio_sample_rate = 48000;
    pc.audio_bitrate_kbps = 128;
    pc.audio_channels = 1;
    pc.audio_enabled = c.audio_enabled.value_or(false);
    auto h = native_rtsp_publisher::start_native_rtsp_publish(app, std::move(pc));
    if (!h) return std::unexpected(h.error());
    return std::make_shared<NativeRtspPublishHandle>(std::move(*h));
  };
  m.stop_rtsp_publisher = [](NativeRtspPublishHandle& h) { return h.shutdown(); };
  m.rtsp_publisher_running = [](NativeRtspPublishHandle& h) { return h.running(); };
  m.start_h264_pump = [](host::Host& app, FfmpegSlot slot, const MirrorConfig& c, AudioInputWriter audio_input)
      -> std::expected<std::shared_ptr<NativeH264PublishBridgeHandle>, std::string> {
    native_h264_bridge::NativeH264PublishBridgeRequest r;
    r.source_id = c.source_id;
    r.monitor_index = c.monitor_index;
    r.audio_input = std::move(audio_input);
    r.width = native_width(c);
    r.height = native_height(c);
    r.fps = native_fps(c);
    r.bitrate_kbps = native_bitrate_kbps(c);
    r.audio_sample_rate = 48000;
    r.audio_bitrate_kbps = 128;
    r.audio_channels = 2;
    auto h = native_h264_bridge::start_native_h264_publish_bridge(app, std::move(slot), std::move(r));
    if (!h) return std::unexpected(h.error());
    return std::make_shared<NativeH264PublishBridgeHandle>(std::move(*h));
  };
  m.stop_h264_bridge = [](NativeH264PublishBridgeHandle& h) { return h.shutdown(); };
  m.start_video_pump = [](host::Host& app, FfmpegSlot slot, const MirrorConfig& c) {
    return start_native_video_pump(app, std::move(slot), c);
  };
  m.validate_input = [](const MirrorConfig& c) { return validate_native_video_input(c); };
  m.ffmpeg_command = default_ffmpeg_command;
  m.media_server_program = [] { return media_server_program().string(); };
  return m;
}
}  // namespace

}  // namespace publisher::legacy_rtsp
