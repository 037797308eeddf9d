// Quit stops the services last first within one deadline and leaves none of
// their tasks running.
#include "core/aux_windows.hpp"
#include "core/lifecycle.hpp"
#include "core/service_set.hpp"
#include "core/frame_tick.hpp"
#include "console/recording.hpp"
#include "console/services.hpp"
#include "console/tests/support.hpp"
#include "common/process.hpp"
#include "core/tests/fake_host.hpp"
#include "discovery/signaling.hpp"
#include "discovery/tests/advertised_fixture.hpp"
#include "files/media_services.hpp"
#include "files/tests/memory_credentials.hpp"
#include "receiver/commands.hpp"
#include "receiver/media/backend.hpp"
#include "receiver/services.hpp"
#include "rtsp/log_forwarder.hpp"
#include "tests/support/children.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/time_factor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <poll.h>

namespace core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

asio::awaitable<void> wait_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Starts a loop that runs until cancelled; its stop takes `stop_takes`.
class FakeService final : public Service {
 public:
  FakeService(std::string name, Log& log, std::chrono::steady_clock::duration stop_takes = 0ms)
      : name_(std::move(name)), log_(log), stop_takes_(stop_takes) {}
  std::string_view name() const override { return name_; }
  void start(Host& app) override {
    log_.add("start " + name_);
    tasks().spawn(app.executor(), wait_for(std::chrono::hours(1)), name_ + " loop");
  }
  asio::awaitable<void> stop(Host&) override {
    log_.add("stop " + name_);
    co_await wait_for(stop_takes_);
    log_.add("stopped " + name_);
  }

 private:
  std::string name_;
  Log& log_;
  std::chrono::steady_clock::duration stop_takes_;
};

TEST(ServiceSet, StopsLastFirstAwaitingEachStopAndEndingTheirTasks) {
  fakes::FakeHost host;
  Log log;
  ServiceSet set;
  std::vector<std::shared_ptr<FakeService>> services;
  for (const char* name : {"a", "b", "c"}) {
    services.push_back(std::make_shared<FakeService>(name, log, 30ms));
    set.add(services.back());
  }
  set.start_all(host);
  for (auto& s : services) EXPECT_EQ(s->tasks().running(), 1u);

  const auto late = set.stop_all(host, 30s);
  EXPECT_TRUE(late.empty());
  // Each stop has ended before the next begins.
  EXPECT_EQ(log.get(), (std::vector<std::string>{"start a", "start b", "start c", "stop c", "stopped c", "stop b",
                                                 "stopped b", "stop a", "stopped a"}));
  for (auto& s : services) EXPECT_EQ(s->tasks().running(), 0u) << s->name();
}

// The start has two callers (the main window's first frame and a fallback
// timer) and may come late: the services start once, and never after quit.
TEST(ServiceSet, StartsOnceAndNeverAfterTheStop) {
  fakes::FakeHost host;
  Log log;
  {
    ServiceSet set;
    set.add(std::make_shared<FakeService>("a", log));
    EXPECT_TRUE(set.pending());
    EXPECT_TRUE(set.start_all(host));
    EXPECT_FALSE(set.start_all(host));
    EXPECT_FALSE(set.pending());
    EXPECT_TRUE(set.stop_all(host, 30s).empty());
    EXPECT_FALSE(set.start_all(host));
  }
  {
    ServiceSet set;
    auto b = std::make_shared<FakeService>("b", log);
    set.add(b);
    EXPECT_TRUE(set.stop_all(host, 30s).empty());
    EXPECT_FALSE(set.pending());
    EXPECT_FALSE(set.start_all(host));
    EXPECT_EQ(b->tasks().running(), 0u);
  }
  EXPECT_EQ(log.get(), (std::vector<std::string>{"start a", "stop a", "stopped a", "stop b", "stopped b"}));
}

// A stop that hangs costs the deadline, not the exit: the services after it
// in the stop order are stopped too and the hanging one is named.
TEST(ServiceSet, AStopThatHangsEndsAtTheDeadline) {
  fakes::FakeHost host;
  Log log;
  ServiceSet set;
  auto hangs = std::make_shared<FakeService>("hangs", log, std::chrono::hours(1));
  auto quick = std::make_shared<FakeService>("quick", log);
  set.add(quick);
  set.add(hangs);
  set.start_all(host);

  const auto begun = std::chrono::steady_clock::now();
  const auto late = set.stop_all(host, 1s);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(late, std::vector<std::string>{"hangs"});
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(hangs->tasks().running(), 0u);  // its loop was still cancelled
  auto lines = log.get();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stop quick"), lines.end());
  EXPECT_EQ(quick->tasks().running(), 0u);
}

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* was = std::getenv(name_.c_str())) old_ = was;
    if (value) ::setenv(name_.c_str(), value, 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The application's own services through the exit path: with the LAN
// services off the receiver's start fails at once, and its watchdog loops
// until quit ends it.
TEST(ServiceSet, ExitLeavesNoServiceTaskRunning) {
  ScopedEnv lan(std::string(kLanServicesVar), "0");
  fakes::FakeHost host;
  auto& set = *host.states.services;
  ASSERT_EQ(set.services().size(), 12u);
  set.start_all(host);
  std::size_t started = 0;
  for (auto& s : set.services()) started += s->tasks().running();
  EXPECT_GE(started, 1u);  // the watchdog at least

  on_exit(host);
  for (auto& s : set.services()) EXPECT_EQ(s->tasks().running(), 0u) << s->name();
  {
    std::lock_guard lock(host.states.receiver->mutex);
    EXPECT_FALSE(host.states.receiver->running);
  }
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + test_support::scaled(30s);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Quit ends a screen recording's adb child (reaped, not left to the
// parent-death signal) and the frame tick's loop.
TEST(ServiceSet, ExitEndsTheRecorderChildAndTheFrameTick) {
  fakes::FakeHost host;
  auto child = common::process::Child::spawn({"sleep", "300"});
  ASSERT_TRUE(child) << child.error();
  const pid_t recorder = child->pid();
  auto& record = *host.states.screen_record;
  {
    std::lock_guard lock(record.mutex);
    record.child = std::move(*child);
  }
  auto& tick = *host.states.frame_tick;
  ASSERT_TRUE(start_frame_tick(host, tick, 60));
  ASSERT_TRUE(eventually([&] { return host.count("frame-tick") > 0; }));

  on_exit(host);
  {
    std::lock_guard lock(record.mutex);
    EXPECT_FALSE(record.child);
  }
  EXPECT_NE(::kill(recorder, 0), 0) << "the recorder's adb still runs";
  EXPECT_EQ(tick.loops->running(), 0u);
  EXPECT_FALSE(tick.running->load());
}

// How the server ended a client's connection: reads until the end (eof, or a
// reset), or timed_out when it had not within a bound, so that a server that
// never closes fails the case instead of hanging it.
boost::system::error_code end_of(asio::ip::tcp::socket& s) {
  const auto until = std::chrono::steady_clock::now() + test_support::scaled(10s);
  std::array<char, 4096> buf;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{s.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return asio::error::timed_out;
    boost::system::error_code ec;
    s.read_some(asio::buffer(buf), ec);
    if (ec) return ec;
  }
}

// Quit ends the advertised service's acceptor, its open connections and its
// re-announce loop (all in the state's group, shared with the service) and
// waits for them: nothing listens or holds a connection after the exit.
TEST(ServiceSet, ExitEndsTheAdvertisedServerItsConnectionsAndTheReannounce) {
  fakes::FakeHost host;
  auto state = host.states.tessaly_service;
  auto registrar = std::make_shared<tessaly_service::testing::RecordingRegistrar>();
  auto& hooks = state->hooks;
  hooks.registrar = [registrar] { return std::static_pointer_cast<discovery::mdns::Registrar>(registrar); };
  hooks.adapters = [] {
    return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(std::vector<discovery::NetworkAdapter>{});
  };
  hooks.primary_address = [] { return std::optional<std::string>(); };
  hooks.bind_address = "127.0.0.1";
  hooks.reannounce_period = 20ms;
  auto started =
      asio::co_spawn(host.executor(), tessaly_service::start_service(state, host.executor(), {}), asio::use_future)
          .get();
  ASSERT_TRUE(started) << started.error();
  std::uint16_t port = 0;
  {
    std::lock_guard lock(state->http_port_mutex);
    port = state->http_port.value_or(0);
  }
  ASSERT_NE(port, 0);

  // A kept-alive connection that has had its answer, and one half-way
  // through its request.
  asio::io_context io;
  asio::ip::tcp::socket answered(io), halfway(io);
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  answered.connect(at);
  halfway.connect(at);
  asio::write(answered, asio::buffer(std::string("GET /manifest HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
  asio::write(halfway, asio::buffer(std::string("GET /manifest HTTP/1.1\r\n")));
  std::string reply;
  boost::system::error_code ec;
  asio::read_until(answered, asio::dynamic_buffer(reply), "\r\n\r\n", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(eventually([&] { return state->tasks->running() == 4; }))  // acceptor, loop, two connections
      << fmt::format("{}", fmt::join(state->tasks->running_names(), ", "));
  // The loop runs: it has announced the record again.
  ASSERT_TRUE(eventually([&] { return registrar->snapshot().size() >= 3; }));

  on_exit(host);
  EXPECT_EQ(state->tasks->running(), 0u) << fmt::format("{}", fmt::join(state->tasks->running_names(), ", "));
  EXPECT_FALSE(accepts(port));
  // The server closed both (after the rest of the answer, at most).
  EXPECT_EQ(end_of(answered), asio::error::eof);
  EXPECT_EQ(end_of(halfway), asio::error::eof);
  EXPECT_EQ(registrar->snapshot().back().what, "shutdown");  // the record's goodbye came last
}

// Quit ends the signalling relay a page started: its listener, an idle HTTP
// connection and a room's member (on the relay's own loop) are closed and
// waited for, and the port is free for a later start.
TEST(ServiceSet, ExitEndsTheSignallingRelay) {
  namespace websocket = boost::beast::websocket;
  fakes::FakeHost host;
  const auto& relay = *signaling::relay_tasks();
  ASSERT_EQ(relay.running(), 0u);
  auto port = signaling::start_relay(host.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error();
  asio::io_context io;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), *port);
  asio::ip::tcp::socket idle(io);
  idle.connect(at);
  websocket::stream<asio::ip::tcp::socket> member(io);
  member.next_layer().connect(at);
  member.handshake("127.0.0.1:" + std::to_string(*port), "/ws/room-at-exit");
  EXPECT_TRUE(eventually([&] { return relay.running() == 3; }))  // listener, idle connection, member
      << fmt::format("{}", fmt::join(relay.running_names(), ", "));

  on_exit(host);
  EXPECT_EQ(relay.running(), 0u) << fmt::format("{}", fmt::join(relay.running_names(), ", "));
  EXPECT_FALSE(accepts(*port));
  EXPECT_FALSE(signaling::running_port());
  EXPECT_EQ(end_of(idle), asio::error::eof);
  EXPECT_NE(end_of(member.next_layer()), asio::error::timed_out) << "the member's connection is still open";
}

// Children started during a case that still run.
std::vector<pid_t> new_children(const std::vector<pid_t>& before) {
  auto now = test_support::live_children();
  std::erase_if(now, [&](pid_t p) { return std::find(before.begin(), before.end(), p) != before.end(); });
  return now;
}

std::shared_ptr<common::process::Child> sh(const std::string& script) {
  auto c = common::process::Child::spawn({"sh", "-c", script});
  EXPECT_TRUE(c) << c.error();
  return std::make_shared<common::process::Child>(std::move(*c));
}

// Quit ends the RTSP path's log forwarders and waits for them, and with them
// the child of one that no slot holds: an ffmpeg in its first moments of a
// start, which the abandoned start would leave running.
TEST(ServiceSet, ExitEndsTheLogForwardersAndTheirChildren) {
  namespace lr = publisher::legacy_rtsp;
  fakes::FakeHost host;
  const auto before = test_support::live_children();
  auto& streaming = *host.states.streaming;
  auto in_slot = sh("echo ready; exec sleep 300");
  auto held = sh("echo ready; exec sleep 300");
  *(*streaming.media_server_child.lock()) = in_slot;
  lr::spawn_log_forwarder(host, *streaming.tasks, in_slot, lr::kFfmpegLogEvent, lr::kMediaServerLabel);
  lr::spawn_log_forwarder(host, *streaming.tasks, held, lr::kFfmpegLogEvent, lr::kFfmpegLabel);
  ASSERT_TRUE(eventually([&] { return host.count(lr::kFfmpegLogEvent) == 2; }));  // both "ready" lines
  EXPECT_EQ(streaming.tasks->running(), 4u);  // a forwarder and a ticker each
  in_slot.reset();
  held.reset();

  on_exit(host);
  EXPECT_EQ(streaming.tasks->running(), 0u) << fmt::format("{}", fmt::join(streaming.tasks->running_names(), ", "));
  EXPECT_TRUE(new_children(before).empty()) << "a child of a forwarder still runs";
  // Each forwarder said how its child ended, once: the one in the slot was
  // killed by the stop (its forwarder may see the exit or the cancellation
  // first), the other by its forwarder's cancellation.
  std::size_t media_server_ends = 0, ffmpeg_ends = 0;
  for (auto& e : host.events()) {
    if (e.name != lr::kFfmpegLogEvent) continue;
    const auto line = e.payload.get<std::string>();
    media_server_ends += line == "[RTSP ZLMediaKit EXIT] Process terminated with code None" ||
                         line == "[RTSP ZLMediaKit ERROR] cancelled";
    ffmpeg_ends += line == "[RTSP FFmpeg ERROR] cancelled";
  }
  EXPECT_EQ(media_server_ends, 1u);
  EXPECT_EQ(ffmpeg_ends, 1u);
}

// Quit ends a preview's clean-up that still waits for its adb on the TV: the
// adb is killed and reaped, and the local copy removed.
TEST(ServiceSet, ExitEndsAPreviewsCleanUp) {
  console::testing::FakeAdb adb;
  const auto tmp = console::testing::make_temp_dir("preview");
  ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  const std::string device = "127.0.0.1:5555";
  adb.scenario({{"rules",
                 {{{"prefix", {"-s", device, "shell", "screencap"}}},
                  {{"prefix", {"-s", device, "pull"}},
                   {"pull_from", (console::testing::source_dir() / "console/tests/data/fixture.png").string()}},
                  {{"prefix", {"-s", device, "shell", "rm"}}, {"sleep", 300}}}}});
  fakes::FakeHost host;
  const auto before = test_support::live_children();
  auto& cleanup = *host.states.screen_record->tasks;
  auto preview = asio::co_spawn(host.executor(), console::get_screen_preview(host, device), asio::use_future).get();
  ASSERT_TRUE(preview) << preview.error();
  ASSERT_TRUE(eventually([&] { return adb.calls().size() == 3; }));  // the clean-up's adb runs
  EXPECT_EQ(cleanup.running(), 1u);

  on_exit(host);
  EXPECT_EQ(cleanup.running(), 0u);
  EXPECT_TRUE(new_children(before).empty()) << "the clean-up's adb still runs";
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the preview's local copy is left";
  std::filesystem::remove_all(tmp);
}

// A playback backend whose stop takes a while (a pipeline winding down).
class SlowStopBackend final : public receiver::media::ReceiverMediaBackend {
 public:
  explicit SlowStopBackend(std::chrono::milliseconds takes) : takes_(takes) {}
  std::expected<void, std::string> play() override { return {}; }
  std::expected<void, std::string> stop() override {
    std::this_thread::sleep_for(takes_);
    stopped = true;
    return {};
  }
  void set_muted(bool) override {}
  std::optional<receiver::media::VideoContentBounds> video_content_bounds() override { return std::nullopt; }
  void set_video_content_bounds(std::optional<receiver::media::VideoContentBounds>) override {}
  void push_video(std::vector<std::uint8_t>, std::uint64_t) override {}
  void push_audio(std::vector<std::uint8_t>, std::uint64_t, bool) override {}
  std::expected<void, std::string> set_video_surface(const receiver::media::VideoSurface&) override { return {}; }
  std::atomic<bool> stopped{false};

 private:
  std::chrono::milliseconds takes_;
};

// The receiver on 127.0.0.1, ports of the system's choosing; `made` counts its backends.
void use_loopback(receiver::commands::ReceiverState& rx, std::shared_ptr<SlowStopBackend> backend,
                  std::shared_ptr<std::atomic<int>> made = std::make_shared<std::atomic<int>>(0)) {
  rx.hooks.adapters = [] {
    discovery::NetworkAdapter wifi;
    wifi.id = wifi.name = "wlan0";
    wifi.type = "wifi";
    wifi.ip = "127.0.0.1";
    return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(std::vector{wifi});
  };
  rx.hooks.create_backend = [backend, made]() -> std::expected<receiver::media::BackendHandle, std::string> {
    ++*made;
    return backend;
  };
  rx.hooks.signaling_ports = {0};
  rx.hooks.video_base_port = rx.hooks.audio_base_port = rx.hooks.control_base_port = 0;
}

bool receiver_running(fakes::FakeHost& host) {
  std::lock_guard lock(host.states.receiver->mutex);
  return host.states.receiver->running;
}

Service& service_named(fakes::FakeHost& host, std::string_view name) {
  for (auto& s : host.states.services->services())
    if (s->name() == name) return *s;
  throw std::runtime_error("no service " + std::string(name));
}

// A backend's stop runs as the receiver's work, never on a thread of its
// own: quit waits for it and leaves the group empty, and when the receiver
// was stopped earlier and the runtime ends, the runtime's end waits for it.
TEST(ServiceSet, APlaybackBackendsStopEndsWithinQuitOrTheRuntime) {
  for (const bool quit : {true, false}) {
    auto backend = std::make_shared<SlowStopBackend>(600ms);
    {
      fakes::FakeHost host;
      use_loopback(*host.states.receiver, backend);
      auto started = asio::co_spawn(host.executor(),
                                    receiver::commands::start_receiver_with_state(host, host.states.receiver),
                                    asio::use_future);
      ASSERT_TRUE(started.get()) << "quit " << quit;
      ASSERT_TRUE(receiver_running(host));
      if (quit) {
        EXPECT_TRUE(host.states.services->stop_all(host, kStopDeadline).empty());
        EXPECT_TRUE(backend->stopped) << "quit did not wait for the backend's stop";
        for (auto& s : host.states.services->services()) EXPECT_EQ(s->tasks().running(), 0u) << s->name();
      } else {
        auto stopped = asio::co_spawn(host.executor(),
                                      receiver::commands::stop_receiver_with_state(host, host.states.receiver),
                                      asio::use_future);
        ASSERT_TRUE(stopped.get());
        EXPECT_FALSE(backend->stopped);  // still stopping as the runtime ends
      }
      EXPECT_FALSE(receiver_running(host));
    }
    EXPECT_TRUE(backend->stopped) << "the backend's stop outlived the runtime (quit " << quit << ")";
  }
}

// The phone window restarts a receiver that is not running. Quit wins over
// such a restart: one still reading the adapters when quit gave up waiting
// for it brings nothing up, nor does one asked for after the quit.
TEST(ServiceSet, QuitWinsOverAWindowsRestartOfTheReceiver) {
  test_support::LogCapture log;
  fakes::FakeHost host;
  auto& rx = *host.states.receiver;
  auto made = std::make_shared<std::atomic<int>>(0);
  use_loopback(rx, std::make_shared<SlowStopBackend>(0ms), made);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  auto listing = rx.hooks.adapters;
  auto first = std::make_shared<std::atomic<bool>>(true);
  rx.hooks.adapters = [&entered, released, listing, first] {
    if (first->exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return listing();
  };

  ASSERT_TRUE(open_phone_receiver_window(host, true));
  entered.get_future().wait();
  (void)host.states.services->stop_all(host, 200ms);
  release.set_value();
  const std::string restarted = "[PhoneWindow] 接收服务";  // its outcome, either way
  ASSERT_TRUE(log.wait_for(restarted, 1, 20s));
  EXPECT_EQ(made->load(), 0) << "the restart brought the receiver up after the quit";
  EXPECT_TRUE(eventually([&] { return service_named(host, "phone receiver").tasks().running() == 0; }))
      << fmt::format("{}", fmt::join(service_named(host, "phone receiver").tasks().running_names(), ", "));

  ASSERT_TRUE(open_phone_receiver_window(host, true));
  ASSERT_TRUE(log.wait_for(restarted, 2, 20s));
  EXPECT_EQ(made->load(), 0) << "a restart after the quit brought the receiver up";
  EXPECT_FALSE(receiver_running(host));
}

std::vector<std::uint8_t> icon32() { return std::vector<std::uint8_t>(32 * 32 * 4, 255); }

// Quit closes both WebDAV servers, and the media share that started with the
// application because its settings say so starts with the next one too: its
// own stop command would have cleared that setting.
TEST(ServiceSet, ExitClosesTheWebdavServersAndKeepsTheMediaAutoStart) {
  char tmpl[] = "/tmp/qv-services-XXXXXX";
  const std::filesystem::path home = ::mkdtemp(tmpl);
  ScopedEnv lan(std::string(kLanServicesVar), "0");
  ScopedEnv home_var("HOME", home.c_str());
  ScopedEnv xdg[] = {{"XDG_DATA_HOME", nullptr}, {"XDG_CONFIG_HOME", nullptr}, {"XDG_CACHE_HOME", nullptr},
                     {"XDG_STATE_HOME", nullptr}};
  files::set_listen_address("127.0.0.1");
  files::set_credential_store(std::make_shared<files::testing::MemoryCredentials>());
  ASSERT_TRUE(files::save_config_to_disk({home.string(), 0, std::nullopt, std::nullopt, {}, true}));
  {
    fakes::FakeHost host;
    ASSERT_TRUE(setup(host, icon32(), 32, 32));
    on_first_frame(host, "main");
    auto& media = host.state<files::MediaServerState>();
    // The record is published once the listeners run.
    std::uint16_t media_port = 0;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(media.mdns_mutex);
      if (media.mdns_record) media_port = media.mdns_record->port;
      return media_port != 0;
    }));
    auto started = asio::co_spawn(host.executor(), host.state<files::TransferServerState>().ensure_started(host),
                                  asio::use_future);
    auto transfer = started.get();
    ASSERT_TRUE(transfer) << transfer.error();
    ASSERT_TRUE(accepts(media_port));
    ASSERT_TRUE(accepts(transfer->port));

    on_exit(host);
    EXPECT_FALSE(accepts(media_port));
    EXPECT_FALSE(accepts(transfer->port));
    EXPECT_FALSE(media.is_running());
    EXPECT_FALSE(host.state<files::TransferServerState>().status());
    auto saved = files::load_config_from_disk();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->auto_start);
  }
  files::set_credential_store(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace core
