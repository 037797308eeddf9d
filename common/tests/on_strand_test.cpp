// Coroutines awaited on strands of their own: values and exceptions come
// through, and a cancelled waiter reaches the work and resumes only once the
// work has ended, on a context with several threads (run under ASan to see a
// cancellation that outlives what it points into).
#include "common/on_strand.hpp"

#include "tests/support/io_threads.hpp"
#include "tests/support/time_factor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// Counts the work's end as its frame goes, however the work ends.
struct EndMark {
  std::atomic<int>* ends;
  ~EndMark() { ends->fetch_add(1); }
};

asio::awaitable<int> sleep_then(std::chrono::microseconds d, int value, std::atomic<int>* ends) {
  EndMark mark{ends};
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<void> fail_after(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  throw std::runtime_error("work failed");
}

}  // namespace

TEST(AwaitOnStrand, GivesTheWorksValueOrItsException) {
  test_support::IoThreads r(2);
  std::atomic<int> ends{0};
  auto value = asio::co_spawn(r.io, common::await_on_strand(sleep_then(100us, 7, &ends)), asio::use_future);
  ASSERT_EQ(value.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(value.get(), 7);
  auto failed = asio::co_spawn(r.io, common::await_on_strand(fail_after(100us)), asio::use_future);
  ASSERT_EQ(failed.wait_for(30s), std::future_status::ready);
  EXPECT_THROW(failed.get(), std::runtime_error);

  // All of them run to their end, the first failure comes out after.
  ends = 0;
  auto all = asio::co_spawn(
      r.io,
      [](std::atomic<int>* ends) -> asio::awaitable<void> {
        std::vector<asio::awaitable<void>> works;
        works.push_back(fail_after(0us));
        for (int i = 0; i < 2; ++i)
          works.push_back([](std::atomic<int>* e) -> asio::awaitable<void> { co_await sleep_then(20ms, 0, e); }(ends));
        auto waiting = common::await_all_on_strands(std::move(works));
        co_await std::move(waiting);
      }(&ends),
      asio::use_future);
  ASSERT_EQ(all.wait_for(30s), std::future_status::ready);
  EXPECT_THROW(all.get(), std::runtime_error);
  EXPECT_EQ(ends, 2);  // the two that sleep
}

// The waiter loses a race against a timer (and is cancelled) as often as it
// wins it, with the work ending just before, during or just after the
// cancellation. Every third work would sleep a minute if the cancellation did
// not reach it.
TEST(AwaitOnStrand, ACancelledWaiterReachesTheWorkAndResumesAfterIt) {
  test_support::IoThreads r(4);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> us(0, 300);
  int cancelled = 0, finished = 0;
  for (int round = 0; round < 3000; ++round) {
    const auto work_for = std::chrono::microseconds(round % 3 == 0 ? 60'000'000 : us(rng));
    const auto race_for = std::chrono::microseconds(us(rng));
    const int works = round % 2 == 0 ? 1 : 3;  // one work, or several at once
    auto result = asio::co_spawn(
        asio::make_strand(r.io),
        [](std::chrono::microseconds work_for, std::chrono::microseconds race_for,
           int works) -> asio::awaitable<std::pair<bool, int>> {
          auto ex = co_await asio::this_coro::executor;
          std::atomic<int> ends{0};
          asio::steady_timer race(ex, race_for);
          bool lost = false;
          // Each awaitable is named before its co_await (g++ 12 destroys a
          // co_await's temporaries twice).
          auto racing = race.async_wait(asio::use_awaitable);
          if (works == 1) {
            auto waiting = common::await_on_strand(sleep_then(work_for, 1, &ends));
            auto v = co_await (std::move(waiting) || std::move(racing));
            lost = v.index() == 1;
          } else {
            std::vector<asio::awaitable<void>> all;
            for (int i = 0; i < works; ++i)
              all.push_back([](std::chrono::microseconds d, std::atomic<int>* e) -> asio::awaitable<void> {
                co_await sleep_then(d, 0, e);
              }(work_for, &ends));
            auto waiting = common::await_all_on_strands(std::move(all));
            auto v = co_await (std::move(waiting) || std::move(racing));
            lost = v.index() == 1;
          }
          // The race awaits its loser too; for the waiter, that is its works.
          co_return std::pair{lost, ends.load()};
        }(work_for, race_for, works),
        asio::use_future);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready) << "round " << round;
    auto [lost, ends] = result.get();
    EXPECT_EQ(ends, works) << "round " << round;
    ++(lost ? cancelled : finished);
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(finished, 0);
}

namespace {

asio::awaitable<void> hops(int n) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < n; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Hops first, so the other operand's cancellation may come while it starts
// its wait; only that cancellation ends the wait.
asio::awaitable<void> hops_then_an_hour(int n) {
  co_await hops(n);
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> race(int i) { co_await (hops(1 + i % 3) || hops_then_an_hour(1 + (i / 3) % 3)); }

}  // namespace

// Awaited straight on a context of four threads, this race loses some of its
// cancellations (the coroutine then waits its hour); on a strand it never does.
TEST(AwaitOnStrand, RacedOperationsOnAContextOfSeveralThreadsAllEnd) {
  constexpr int kRacers = 100;
  constexpr int kRounds = 300;
  test_support::IoThreads r(4);
  std::atomic<int> ended{0};
  std::promise<void> all;
  for (int k = 0; k < kRacers; ++k)
    asio::co_spawn(
        r.io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto raced = common::await_on_strand(race(i));
            co_await std::move(raced);
          }
          if (++ended == kRacers) all.set_value();
        },
        asio::detached);
  // A limit for a hang: a lost cancellation waits an hour.
  const bool done = all.get_future().wait_for(test_support::scaled(60s)) == std::future_status::ready;
  EXPECT_TRUE(done) << ended.load() << " of " << kRacers << " ended";
  if (!done) r.io.stop();
}
