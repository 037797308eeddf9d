// The notifier's wait with a time limit awaited straight on a context of
// several threads, with no strand around the caller (as a command runs). A
// race of `||` there can end and resume its caller on another thread while
// its launch still hangs its cancellation handler in the caller's slot
// (ThreadSanitizer shows it), or lose the cancellation of its slower half
// (the racer then waits its hour).
#include "common/channel.hpp"

#include "tests/support/io_threads.hpp"
#include "tests/support/time_factor.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Each round either finds a wake-up already there (the wait ends at once,
// while the race may still be starting the hour's timer, which it must then
// cancel) or has none and a limit about as short as the race's launch (the
// timer ends first and must take the waiter out, or the next round's wake-up
// goes to a stale waiter and that round waits its hour).
TEST(Notifier, WaitForOnAContextOfSeveralThreadsEndsEachRaceAndLosesNoWakeUp) {
  constexpr int kRacers = 32;
  constexpr int kRounds = 400;
  // Each racer has a cancellation slot, as a task does: the race hangs its
  // own handler there. Made first, so that racers left hanging, which go
  // with the context, never outlive their slots.
  std::vector<asio::cancellation_signal> slots(kRacers);
  test_support::IoThreads r(4);
  std::atomic<int> ended{0}, wrong{0};
  std::promise<void> all;
  for (int k = 0; k < kRacers; ++k)
    asio::co_spawn(
        r.io,
        [&]() -> asio::awaitable<void> {
          common::Notifier n(co_await asio::this_coro::executor);
          for (int i = 0; i < kRounds; ++i) {
            const bool woken = i % 2 == 0;
            if (woken) n.notify();
            const bool got = co_await n.wait_for(woken ? std::chrono::steady_clock::duration(1h)
                                                       : std::chrono::microseconds(i % 7 * 10));
            if (got != woken) ++wrong;
          }
          if (++ended == kRacers) all.set_value();
        },
        asio::bind_cancellation_slot(slots[k].slot(), asio::detached));
  // A limit for a hang: a lost cancellation or wake-up waits an hour.
  const bool done = all.get_future().wait_for(test_support::scaled(60s)) == std::future_status::ready;
  EXPECT_TRUE(done) << ended.load() << " of " << kRacers << " ended";
  EXPECT_EQ(wrong, 0);
  if (!done) r.io.stop();
}
