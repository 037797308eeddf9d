// Quit stops the services last first within one deadline and leaves none of
// their tasks running.
#include "core/lifecycle.hpp"
#include "core/service_set.hpp"
#include "core/tests/fake_host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <mutex>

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

// The application's own services through the exit path: with the LAN
// services off the receiver's start fails at once, and its watchdog loops
// until quit ends it.
TEST(ServiceSet, ExitLeavesNoServiceTaskRunning) {
  const std::string var(kLanServicesVar);
  const char* was = std::getenv(var.c_str());
  const std::optional<std::string> old = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv(var.c_str(), "0", 1);
  fakes::FakeHost host;
  auto& set = *host.states.services;
  ASSERT_EQ(set.services().size(), 3u);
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
  if (old) ::setenv(var.c_str(), old->c_str(), 1);
  else ::unsetenv(var.c_str());
}

}  // namespace
}  // namespace core
