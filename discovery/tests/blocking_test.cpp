// run_blocking with jobs that own what they capture, in the forms callers use.
// Under ASan (QV_SANITIZE=address) a capture destroyed twice or read after
// its release is reported; use counts show one on any build.
#include "discovery/blocking.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

namespace discovery {
namespace {

namespace asio = boost::asio;

template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// Owned captures started in a statement of their own and by-reference ones in
// the co_await itself: the results arrive, and once the context (which waits
// for its job threads) is gone, the captures have been released exactly once.
TEST(RunBlocking, OwnedAndBorrowedCapturesComeBackAndAreReleasedOnce) {
  auto owned = std::make_shared<std::string>(std::string(100, 'o'));
  const std::optional<std::string> label = std::string(64, 'l');
  {
    asio::io_context io;
    auto outcome = run_to_end(io, [](std::shared_ptr<std::string> owned,
                                     std::optional<std::string> label) -> asio::awaitable<std::string> {
      auto pending = run_blocking([owned, label = std::move(label)] { return *owned + "|" + *label; });
      auto first = co_await std::move(pending);
      const std::string suffix(80, 's');
      auto second = co_await run_blocking([&suffix, &owned] { return owned->size() + suffix.size(); });
      if (!first || !second) co_return std::string("failed");
      co_return *first + "|" + std::to_string(*second);
    }(owned, label));
    EXPECT_EQ(outcome, std::string(100, 'o') + "|" + std::string(64, 'l') + "|180");
  }
  EXPECT_EQ(owned.use_count(), 1);
}

TEST(RunBlocking, AThrowingJobIsAnErrorNamingIt) {
  asio::io_context io;
  auto outcome = run_to_end(io, []() -> asio::awaitable<std::string> {
    auto pending = run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    auto r = co_await std::move(pending);
    co_return r ? std::string("succeeded") : r.error();
  }());
  EXPECT_EQ(outcome, "blocking job failed: disk gone");
}

// A job still running when its context goes is waited for and its result,
// which owns memory, is dropped without being delivered.
TEST(RunBlocking, AJobOutlivingItsContextIsWaitedForAndDropped) {
  std::atomic<bool> finished{false};
  std::atomic<bool> resumed{false};
  std::promise<void> started;
  {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto pending = run_blocking([&] {
            started.set_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            finished = true;
            return std::string(200, 'r');
          });
          (void)co_await std::move(pending);
          resumed = true;
        },
        asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(resumed);
}

using namespace std::chrono_literals;

// A stoppable job that runs until told: it records that it saw the stop and
// winds down until its waiter has gone on (or 10 s, when the wait wrongly
// lasts until the job's end), so how soon the waiter resumes is no race.
struct UntilStopped {
  std::shared_ptr<std::promise<void>> started = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> saw_stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> waiter_went_on = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  int operator()(std::stop_token stop) const {
    started->set_value();
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    saw_stop->store(true);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!waiter_went_on->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // still winding down after its waiter went on
    finished->store(true);
    return 1;
  }
};

// A stoppable job left alone answers as any job; a caller's stop, and a
// cancellation of the awaiting coroutine, each end the wait at once and tell
// the job, which the context's end still waits for.
TEST(RunBlocking, AStoppableJobAnswersOrIsStoppedByItsCallerOrItsAwaitersCancellation) {
  {
    asio::io_context io;
    auto outcome = run_to_end(io, []() -> asio::awaitable<std::string> {
      auto pending = run_blocking([](std::stop_token stop) { return stop.stop_requested() ? -1 : 7; });
      auto r = co_await std::move(pending);
      co_return r ? std::to_string(*r) : r.error();
    }());
    EXPECT_EQ(outcome, "7");
  }
  for (const bool by_caller : {true, false}) {
    const UntilStopped job;
    std::atomic<bool> resumed_early{false};
    std::string answer;
    {
      asio::io_context io;
      std::stop_source caller;
      asio::cancellation_signal cancel;
      asio::co_spawn(
          io,
          [](const UntilStopped& job, std::stop_token stop, std::atomic<bool>& early, std::string& answer)
              -> asio::awaitable<void> {
            auto pending = run_blocking(job, std::move(stop));  // a copy: the job goes on without its waiter
            try {
              auto r = co_await std::move(pending);
              answer = r ? std::to_string(*r) : r.error();
            } catch (const boost::system::system_error& e) {
              answer = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
            }
            early = !job.finished->load();
            job.waiter_went_on->store(true);
          }(job, caller.get_token(), resumed_early, answer),
          asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      std::thread runner([&io] { io.run(); });
      job.started->get_future().wait();
      if (by_caller) caller.request_stop();
      else asio::post(io, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
      runner.join();
    }
    EXPECT_TRUE(*job.saw_stop) << by_caller;
    EXPECT_EQ(answer, by_caller ? std::string(common::kBlockingJobStopped) : std::string("aborted"));
    EXPECT_TRUE(resumed_early) << "the wait lasted until the job had ended (by caller " << by_caller << ")";
    EXPECT_TRUE(*job.finished) << "the context's end did not wait for the job";
  }
  // Stopped before it began: the job never runs.
  {
    asio::io_context io;
    std::stop_source caller;
    caller.request_stop();
    std::atomic<bool> ran{false};
    auto outcome = run_to_end(io, [](std::stop_token stop, std::atomic<bool>& ran) -> asio::awaitable<std::string> {
      auto pending = run_blocking(
          [&ran](std::stop_token) {
            ran = true;
            return 0;
          },
          std::move(stop));
      auto r = co_await std::move(pending);
      co_return r ? std::string("answered") : r.error();
    }(caller.get_token(), ran));
    EXPECT_EQ(outcome, common::kBlockingJobStopped);
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace discovery
