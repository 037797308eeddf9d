#include "common/async_signals.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Takes the lock, notes `id`, then holds it for `hold` (or for ever).
asio::awaitable<void> take(common::AsyncLock& lock, std::vector<int>& order, int id,
                           std::optional<std::chrono::milliseconds> hold = std::nullopt) {
  auto guard = co_await lock.acquire();
  order.push_back(id);
  if (!hold) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, *hold);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncLock, WaitersGetTheLockInTurn) {
  common::AsyncLock lock;
  std::vector<int> order;
  asio::io_context io;
  asio::co_spawn(io, take(lock, order, 1, 20ms), asio::detached);
  asio::co_spawn(io, take(lock, order, 2, 0ms), asio::detached);
  asio::co_spawn(io, take(lock, order, 3), asio::detached);
  io.run_for(2s);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A context that goes while the lock is handed to one of its coroutines drops
// that coroutine unresumed: the lock must pass on to the next waiter (here in
// another context), not stay taken for ever.
TEST(AsyncLock, AHandOverDroppedWithItsContextPassesTheLockOn) {
  asio::io_context other;  // outlives the lock and anything left waiting in it
  common::AsyncLock lock;
  std::vector<int> order;
  {
    asio::io_context going;
    asio::co_spawn(going, take(lock, order, 1, std::chrono::hours(1)), asio::detached);
    asio::co_spawn(going, take(lock, order, 2), asio::detached);
    going.run_for(100ms);
    ASSERT_EQ(order, std::vector<int>{1});  // 1 holds it, 2 waits
    asio::co_spawn(other, take(lock, order, 3), asio::detached);
    other.poll();  // 3 waits behind 2
  }  // 1 ends with its context and hands the lock to 2, which never runs
  other.run_for(2s);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

}  // namespace
