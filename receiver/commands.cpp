#include "receiver/commands.hpp"
#include "receiver/services.hpp"

#include "common/channel.hpp"
#include "common/guarded.hpp"
#include "common/job_threads.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "discovery/blocking.hpp"
#include "discovery/native_webrtc.hpp"
#include "files/media_server.hpp"
#include "receiver/control_state.hpp"
#include "receiver/media/backend.hpp"
#include "receiver/signaling.hpp"
#include "receiver/signaling_server.hpp"
#include "receiver/tcp_server.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <fmt/format.h>

#include <future>

namespace receiver::commands {

namespace asio = boost::asio;
namespace log = common::logging;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using tcp_server::ConnectionTasks;
using tcp_server::ControlChannelState;

namespace {

constexpr std::string_view kDot = " · ";
constexpr std::string_view kClosedText = "the phone receiver has been shut down";
constexpr std::uint16_t kAttempts = 32;

std::mutex g_opener_mutex;
WindowOpener g_opener;

std::expected<void, std::string> open_window(host::Host& app, bool force) {
  WindowOpener f;
  {
    std::lock_guard l(g_opener_mutex);
    f = g_opener;
  }
  if (!f) return std::unexpected(std::string("phone receiver window is not available"));
  return f(app, force);
}

// A reader of the status never sees a state whose event is not yet published.
void set_status(host::Host& app, ReceiverState& state, const ReceiverStatus& s) {
  std::lock_guard l(state.mutex);
  state.status = s;
  publish_status(app, s);
}

ReceiverStatus failed(std::string label, std::optional<std::string> bind_ip, std::string error) {
  ReceiverStatus s;
  s.phase = "failed";
  s.label = std::move(label);
  s.bind_ip = std::move(bind_ip);
  s.error = std::move(error);
  return s;
}

ReceiverStatus watcher_status(bool connected, const std::string& bind_ip, const std::optional<std::string>& ssid,
                              std::uint16_t port) {
  ReceiverStatus s;
  s.phase = connected ? "connected" : "listening";
  s.label = (connected ? std::string("手机已连接") : std::string("等待手机连接")) + std::string(kDot) + bind_ip;
  s.bind_ip = bind_ip;
  s.signaling_port = port;
  s.ssid = ssid;
  s.connected = connected;
  return s;
}

// ---- binding ----------------------------------------------------------------------------

std::expected<tcp::acceptor, std::string> bind_tcp(const asio::any_io_executor& ex, const asio::ip::address& ip,
                                                   std::uint16_t port) {
  tcp::acceptor a(ex);
  error_code ec;
  a.open(tcp::v4(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(tcp::endpoint(ip, port), ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return a;
}

std::uint16_t bound_port(const tcp::acceptor& a) {
  error_code ec;
  auto e = a.local_endpoint(ec);
  return ec ? 0 : e.port();
}

struct Bound {
  tcp::acceptor listener;
  std::uint16_t port;
};

std::expected<Bound, std::string> bind_signaling_listener(const asio::any_io_executor& ex, const asio::ip::address& ip,
                                                          const std::vector<std::uint16_t>& ports) {
  std::string last;
  for (auto port : ports) {
    auto a = bind_tcp(ex, ip, port);
    if (a) {
      const auto p = bound_port(*a);
      return Bound{std::move(*a), p};
    }
    last = a.error();
  }
  return std::unexpected("信令端口 27181/27180 均被占用，手机将无法连接，请关闭占用端口的程序后重试（" + last + "）");
}

std::expected<Bound, std::string> bind_media_listener(const asio::any_io_executor& ex, const asio::ip::address& ip,
                                                      std::uint16_t base) {
  std::string last;
  for (std::uint16_t off = 0; off < kAttempts; ++off) {
    const auto port = static_cast<std::uint16_t>(base == 0 ? 0 : base + off);
    auto a = bind_tcp(ex, ip, port);
    if (a) {
      const auto p = bound_port(*a);
      return Bound{std::move(*a), p};
    }
    last = a.error();
  }
  return std::unexpected(fmt::format("端口 {} 起连续 {} 个端口都不可用（{}）", base, kAttempts, last));
}

struct BoundControl {
  tcp::acceptor listener;
  std::optional<udp::socket> udp_socket;
  std::uint16_t port;
};

std::expected<BoundControl, std::string> bind_control_listeners(const asio::any_io_executor& ex,
                                                                const asio::ip::address& ip, std::uint16_t base) {
  std::string last;
  std::optional<Bound> fallback;
  for (std::uint16_t off = 0; off < kAttempts; ++off) {
    auto a = bind_tcp(ex, ip, static_cast<std::uint16_t>(base == 0 ? 0 : base + off));
    if (!a) {
      last = a.error();
      continue;
    }
    const auto port = bound_port(*a);
    udp::socket u(ex);
    error_code ec;
    u.open(udp::v4(), ec);
    if (!ec) u.bind(udp::endpoint(ip, port), ec);
    if (!ec) return BoundControl{std::move(*a), std::optional<udp::socket>(std::move(u)), port};
    log::error(kTarget, fmt::format("[Tidelink Receiver] control UDP port {} unavailable: {}", port, ec.message()));
    last = ec.message();
    if (!fallback) fallback = Bound{std::move(*a), port};
  }
  if (fallback) return BoundControl{std::move(fallback->listener), std::nullopt, fallback->port};
  return std::unexpected(fmt::format("控制端口 {} 起连续 {} 个端口都不可用（{}）", base, kAttempts, last));
}

// ---- the run's two reacting tasks -------------------------------------------------------------

awaitable<void> session_task(host::Host& app, common::BroadcastReceiver<std::string> sessions,
                             media::BackendHandle backend, ReceiverHandle state) {
  for (;;) {
    auto item = co_await sessions.recv();
    if (item.closed()) co_return;
    if (!item.value) {
      // Announcements that came faster than they were served are lost; the
      // newest are still ahead, so the task goes on with them.
      log::warn(kTarget, fmt::format("[Tidelink Receiver] {} session announcements were missed", item.lagged));
      continue;
    }
    const auto& id = *item.value;
    log::info(kTarget, "New session started: " + id);
    if (auto r = open_window(app, false); !r)
      log::error(kTarget, "[Tidelink Receiver] failed to open receiver window for session " + id + ": " + r.error());
    if (backend)
      if (auto r = backend->play(); !r)
        log::error(kTarget, "[Tidelink Receiver] failed to start playback for session " + id + ": " + r.error());
    std::lock_guard l(state->mutex);
    state->playback_started = true;
  }
}

awaitable<void> video_watcher(host::Host& app, tcp_server::VideoReceiver events, media::BackendHandle backend,
                              ReceiverHandle state, std::string bind_ip, std::optional<std::string> ssid,
                              std::uint16_t signaling_port) {
  std::size_t open = 0;  // video connections now open
  for (;;) {
    auto event = co_await events.recv();
    if (!event) co_return;
    if (auto* frame = std::get_if<tcp_server::VideoFrame>(&*event)) {
      if (backend) backend->push_video(std::move(frame->data), frame->pts_us);
      continue;
    }
    const bool opened = std::get<bool>(*event);
    if (opened)
      ++open;
    else if (open > 0)
      --open;
    // A second connection that ends while the first still streams changes nothing the user sees.
    if (!opened && open > 0) continue;
    const auto status = watcher_status(opened, bind_ip, ssid, signaling_port);
    if (opened) {
      bool played;
      {
        std::lock_guard l(state->mutex);
        played = state->playback_started;
      }
      if (!played) {
        if (auto r = backend ? backend->play() : std::expected<void, std::string>{}; !r)
          log::error(kTarget, "[Tidelink Receiver] failed to start playback on video connect: " + r.error());
        else
          log::info(kTarget,
                    "[Tidelink Receiver] playback started on video connect (play() was not called by negotiation)");
        std::lock_guard l(state->mutex);
        state->playback_started = true;
      }
      if (auto r = open_window(app, false); !r)
        log::error(kTarget, "[Tidelink Receiver] failed to open receiver window: " + r.error());
    } else {
      RECEIVER_WINDOW_SUPPRESSED.store(false);
    }
    // A stop has published the last word once the service no longer runs.
    std::lock_guard l(state->mutex);
    if (!state->running) continue;
    state->status = status;
    publish_status(app, status);
  }
}

awaitable<std::expected<void, std::string>> start_locked(host::Host& app, ReceiverHandle state) {
  const auto ex = app.executor();
  {
    std::lock_guard l(state->mutex);
    if (state->closed) co_return std::unexpected(std::string(kClosedText));
    if (state->running) co_return std::expected<void, std::string>{};
    ReceiverStatus starting;
    starting.phase = "starting";
    starting.label = "启动中";
    state->status = starting;
    publish_status(app, starting);
  }

  auto fail = [&](ReceiverStatus s) -> std::string {
    set_status(app, *state, s);
    return *s.error;
  };

  auto listing = discovery::run_blocking([f = state->hooks.adapters] { return f(); });
  auto listed = co_await std::move(listing);
  std::expected<std::vector<discovery::NetworkAdapter>, std::string> adapters = std::unexpected(std::string());
  if (listed)
    adapters = std::move(*listed);
  else
    adapters = std::unexpected(listed.error());
  std::optional<discovery::NetworkAdapter> wifi;
  std::string message;
  if (!adapters) {
    message = "读取网络适配器失败: " + adapters.error();
  } else {
    for (const auto& a : *adapters)
      if (a.type == "wifi") {
        wifi = a;
        break;
      }
    if (!wifi) message = "未检测到可用的 Wi-Fi 网卡，直投接收服务未启动";
  }
  if (!wifi) co_return std::unexpected(fail(failed("启动失败（无 Wi-Fi）", std::nullopt, message)));

  const std::string bind_ip = wifi->ip;
  const std::string mac = wifi->mac.empty() ? "00:00:00:00:00:00" : wifi->mac;
  const auto ssid = wifi->wifi_ssid;

  log::info(kTarget, "[Tidelink Receiver] GStreamer runtime configured: " +
                         native_webrtc::configure_bundled_gstreamer().dump());

  // The previous run's backend finishes stopping before a new one starts.
  if (auto pending = state->backend_stopped; pending.valid()) {
    auto waiting = discovery::run_blocking([pending] {
      pending.wait();
      return 0;
    });
    (void)co_await std::move(waiting);
  }
  // Past the last wait: a quit that came meanwhile wins, and the service
  // reads as stopped again.
  {
    std::lock_guard l(state->mutex);
    if (state->closed) {
      state->status = ReceiverStatus{};
      publish_status(app, state->status);
      co_return std::unexpected(std::string(kClosedText));
    }
  }
  auto created = state->hooks.create_backend();
  if (!created) co_return std::unexpected(fail(failed("启动失败", bind_ip, created.error())));
  media::BackendHandle backend = std::move(*created);
  {
    std::lock_guard l(state->mutex);
    state->media_backend = backend;
    state->playback_started = false;
  }
  backend->set_muted(RECEIVER_USER_MUTED.load());

  error_code ec;
  const auto ip = asio::ip::make_address_v4(bind_ip, ec);
  if (ec) {
    // An address that cannot be bound fails as a bind does, with the system's text.
    co_return std::unexpected(fail_receiver_start_for_ports(
        app, *state, bind_ip, "信令端口 27181/27180 均被占用，手机将无法连接，请关闭占用端口的程序后重试（" + ec.message() + "）"));
  }
  const auto& hooks = state->hooks;
  auto signaling = bind_signaling_listener(ex, ip, hooks.signaling_ports);
  if (!signaling) co_return std::unexpected(fail_receiver_start_for_ports(app, *state, bind_ip, signaling.error()));
  auto video = bind_media_listener(ex, ip, hooks.video_base_port);
  if (!video) co_return std::unexpected(fail_receiver_start_for_ports(app, *state, bind_ip, video.error()));
  auto audio = bind_media_listener(ex, ip, hooks.audio_base_port);
  if (!audio) co_return std::unexpected(fail_receiver_start_for_ports(app, *state, bind_ip, audio.error()));
  auto control = bind_control_listeners(ex, ip, hooks.control_base_port);
  if (!control) co_return std::unexpected(fail_receiver_start_for_ports(app, *state, bind_ip, control.error()));

  std::lock_guard l(state->mutex);
  auto [session_tx, session_rx] = common::make_broadcast<std::string>(ex, 16);
  auto sig = std::make_shared<signaling::SignalingState>();
  sig->ip = bind_ip;
  sig->mac = mac;
  sig->session_tx = [tx = session_tx](const std::string& id) { return tx.send(id); };
  sig->control = state->control;
  sig->video_port = video->port;
  sig->audio_port = audio->port;
  sig->control_port = control->port;
  sig->new_session_id = hooks.new_session_id;
  sig->session_grace = hooks.limits.hello_deadline;
  // The window's hint line reads the control error: the user learns that a
  // second phone was turned away.
  sig->on_busy = [control = state->control](const std::string& ip) {
    std::lock_guard l(control->mutex);
    control->error = "已拒绝 " + ip + " 的投屏请求：" + std::string(signaling::kBusyMessage);
    control->error_operation = "negotiation";
  };

  std::vector<common::TaskHandle> tasks;
  tasks.push_back(common::spawn_task(ex, signaling::start_signaling_server(std::move(signaling->listener), sig),
                                     "negotiation server"));
  auto [video_tx, video_rx] = tcp_server::make_video_channel(ex, hooks.limits);
  auto [audio_tx, audio_rx] = tcp_server::make_audio_channel(ex, hooks.limits);
  auto connections = std::make_shared<ConnectionTasks>();
  tasks.push_back(common::spawn_task(ex,
                                     tcp_server::start_video_receiver(std::move(video->listener), std::move(video_tx),
                                                                      connections, state->control, hooks.limits),
                                     "video server"));
  tasks.push_back(common::spawn_task(ex,
                                     tcp_server::start_audio_receiver(std::move(audio->listener), std::move(audio_tx),
                                                                      connections, state->control, hooks.limits),
                                     "audio server"));
  tasks.push_back(common::spawn_task(
      ex,
      tcp_server::start_control_receiver(std::move(control->listener), std::move(control->udp_socket), state->control,
                                         backend, connections, control->port, hooks.limits),
      "control server"));
  tasks.push_back(common::spawn_task(ex, session_task(app, std::move(session_rx), backend, state), "session task"));
  tasks.push_back(common::spawn_task(
      ex, video_watcher(app, std::move(video_rx), backend, state, bind_ip, ssid, signaling->port), "video watcher"));
  tasks.push_back(common::spawn_task(ex, tcp_server::run_audio_pump(std::move(audio_rx), backend), "audio pump"));

  state->service_tasks = std::move(tasks);
  state->connection_tasks = connections;
  state->running = true;

  ReceiverStatus listening;
  listening.phase = "listening";
  listening.label = "等待手机连接" + std::string(kDot) + bind_ip + ":" + std::to_string(signaling->port);
  listening.bind_ip = bind_ip;
  listening.signaling_port = signaling->port;
  listening.ssid = ssid;
  state->status = listening;
  publish_status(app, listening);
  log::info(kTarget, fmt::format("[Tidelink Receiver] listening on Wi-Fi interface {} (signaling {}, video {}, audio {}, "
                                 "control {})",
                                 bind_ip, signaling->port, video->port, audio->port, control->port));
  co_return std::expected<void, std::string>{};
}

// Stops a backend once: when the pool runs it, or when it is dropped unrun
// (a pool that takes no job, or one whose runtime ends first).
struct BackendStop {
  media::BackendHandle backend;
  std::shared_ptr<std::promise<void>> done;

  BackendStop(media::BackendHandle b, std::shared_ptr<std::promise<void>> d)
      : backend(std::move(b)), done(std::move(d)) {}
  BackendStop(BackendStop&&) noexcept = default;
  BackendStop& operator=(BackendStop&&) = delete;
  ~BackendStop() {
    if (backend) (*this)();
  }
  void operator()() {
    (void)common::panic::run_guarded("playback backend stop", [&] { (void)backend->stop(); });
    log::info(kTarget, "[Tidelink Receiver] playback backend stopped after disconnect");
    backend.reset();
    std::exchange(done, nullptr)->set_value();
  }
};

// The stop blocks while the pipeline winds down: a job of the runtime's
// blocking pool, started now whatever cancels the caller, and waited for by
// the next start, by quit and by the runtime's end.
void start_backend_stop(host::Host& app, media::BackendHandle backend, std::shared_ptr<std::promise<void>> done) {
  auto& pool = asio::use_service<common::JobThreads>(asio::query(app.executor(), asio::execution::context));
  (void)pool.start(BackendStop(std::move(backend), std::move(done)));
}

}  // namespace

nlohmann::ordered_json to_json(const ReceiverStatus& s) {
  nlohmann::ordered_json j;
  j["phase"] = s.phase;
  j["label"] = s.label;
  j["bindIp"] = common::json::or_null(s.bind_ip);
  j["signalingPort"] = s.signaling_port ? nlohmann::ordered_json(*s.signaling_port) : nlohmann::ordered_json(nullptr);
  j["ssid"] = s.ssid ? nlohmann::ordered_json(*s.ssid) : nlohmann::ordered_json(nullptr);
  j["connected"] = s.connected;
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return j;
}

ReceiverHooks system_hooks() {
  ReceiverHooks h;
  h.adapters = discovery::list_network_adapters;
  h.create_backend = media::create;
  return h;
}

ReceiverState::ReceiverState()
    : connection_tasks(std::make_shared<ConnectionTasks>()), control(std::make_shared<ControlChannelState>()) {}
ReceiverState::~ReceiverState() = default;

void set_window_opener(WindowOpener opener) {
  std::lock_guard l(g_opener_mutex);
  g_opener = std::move(opener);
}

void publish_status(host::Host& app, const ReceiverStatus& status) {
  if (auto media = app.try_state<files::MediaServerState>())
    app.run_on_main([media, label = status.label] { media->set_tray_receiver_status(label); });
  app.emit("tidelink-receiver-status", common::json_text(to_json(status)));
}

std::string fail_receiver_start_for_ports(host::Host& app, ReceiverState& state, const std::string& bind_ip,
                                          const std::string& message) {
  set_status(app, state, failed("启动失败（端口被占用）", bind_ip, message));
  return message;
}

awaitable<std::expected<void, std::string>> start_receiver_with_state(host::Host& app, ReceiverHandle state) {
  if (!state) co_return std::unexpected(std::string("receiver state is not available"));
  auto locking = state->lifecycle.acquire();
  auto guard = co_await std::move(locking);
  auto starting = start_locked(app, state);
  co_return co_await std::move(starting);
}

awaitable<std::expected<void, std::string>> stop_receiver_with_state(host::Host& app, ReceiverHandle state) {
  if (!state) co_return std::expected<void, std::string>{};
  auto locking = state->lifecycle.acquire();
  auto guard = co_await std::move(locking);

  media::BackendHandle backend;
  std::vector<common::TaskHandle> tasks;
  std::shared_ptr<ConnectionTasks> old_connections;
  {
    std::lock_guard l(state->mutex);
    if (!state->running) co_return std::expected<void, std::string>{};
    state->running = false;
    state->playback_started = false;
    state->status = ReceiverStatus{};
    backend = std::exchange(state->media_backend, nullptr);
    tasks = std::exchange(state->service_tasks, {});
    old_connections = std::exchange(state->connection_tasks, std::make_shared<ConnectionTasks>());
    publish_status(app, state->status);
  }
  (void)tcp_server::send_control_message(state->control, R"({"enabled":false,"type":"control_enable"})");
  {
    std::lock_guard l(state->control->mutex);
    state->control->remote_enabled = false;
    state->control->outgoing.reset();
    state->control->authenticated = false;
    state->control->session_id.reset();
    state->control->session_peer.reset();
    state->control->session_pending_since.reset();
    state->control->remote_wanted = false;
  }
  for (auto& t : tasks) t.abort();
  tasks.clear();
  {
    std::lock_guard l(old_connections->mutex);
    for (auto& t : old_connections->tasks) t.abort();
    old_connections->tasks.clear();
  }
  if (backend) {
    auto done = std::make_shared<std::promise<void>>();
    {
      std::lock_guard l(state->mutex);
      state->backend_stopped = done->get_future().share();
    }
    start_backend_stop(app, std::move(backend), std::move(done));
  }
  co_return std::expected<void, std::string>{};
}

void close_receiver(ReceiverState& state) {
  std::lock_guard l(state.mutex);
  state.closed = true;
}

}  // namespace receiver::commands
