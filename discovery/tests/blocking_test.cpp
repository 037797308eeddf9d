// run_blocking with jobs that own what they capture, in the forms callers use.
// Under ASan (QV_SANITIZE=address) a capture destroyed twice or read after
// its release is reported; use counts show one on any build.
#include "discovery/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace discovery {
namespace {

namespace asio = boost::asio;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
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
    auto outcome = run(io, [](std::shared_ptr<std::string> owned,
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
  auto outcome = run(io, []() -> asio::awaitable<std::string> {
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

}  // namespace
}  // namespace discovery
