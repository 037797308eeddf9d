// Quit stops the services last first within one deadline and leaves none of
// their tasks running.
#include "core/lifecycle.hpp"
#include "core/service_set.hpp"
#include "core/frame_tick.hpp"
#include "console/recording.hpp"
#include "common/process.hpp"
#include "core/tests/fake_host.hpp"
#include "files/media_services.hpp"
#include "files/tests/memory_credentials.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <mutex>
#include <thread>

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
  ASSERT_EQ(set.services().size(), 11u);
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
  const auto until = std::chrono::steady_clock::now() + 30s;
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
