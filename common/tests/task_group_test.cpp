#include "common/task_group.hpp"

#include "common/task.hpp"

#include "common/panic.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::mutex g_mutex;
std::vector<std::string> g_recorded;

void recorder(std::string_view message) {
  std::lock_guard lock(g_mutex);
  g_recorded.emplace_back(message);
}

asio::awaitable<void> wait_an_hour() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> fail_after_a_wait() {
  asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
  co_await t.async_wait(asio::use_awaitable);
  throw std::runtime_error("boom");
}

asio::awaitable<void> end_at_once() { co_return; }

class TaskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_mutex);
      g_recorded.clear();
    }
    common::panic::set_recorder(recorder);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    common::panic::set_recorder(nullptr);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(g_mutex);
    return g_recorded;
  }
  static auto soon() { return std::chrono::steady_clock::now() + 30s; }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// Cancellation ends tasks whether they wait already or have not run yet, and
// is not a failure.
TEST_F(TaskGroupTest, CancelEndsEveryTaskWithoutRecordingIt) {
  common::TaskGroup group;
  group.spawn(io_.get_executor(), wait_an_hour(), "first");
  group.spawn(io_.get_executor(), wait_an_hour(), "second");
  EXPECT_EQ(group.running(), 2u);
  EXPECT_FALSE(group.wait_until(std::chrono::steady_clock::now() + 20ms));
  group.spawn(io_.get_executor(), wait_an_hour(), "late");  // cancelled before it may have run
  group.cancel();
  ASSERT_TRUE(group.wait_until(soon())) << ::testing::PrintToString(group.running_names());
  EXPECT_EQ(group.running(), 0u);
  EXPECT_TRUE(recorded().empty());
  // A cancelled group takes new tasks.
  group.spawn(io_.get_executor(), end_at_once(), "again");
  EXPECT_TRUE(group.wait_until(soon()));
}

TEST_F(TaskGroupTest, AnEscapedExceptionIsRecordedWithTheTaskName) {
  common::TaskGroup group;
  group.spawn(io_.get_executor(), fail_after_a_wait(), "uploader");
  group.spawn(io_.get_executor(), end_at_once(), "quiet");
  ASSERT_TRUE(group.wait_until(soon()));
  EXPECT_EQ(recorded(), std::vector<std::string>{"task uploader failed: boom"});
}

// A task may end after its group: the completion must not reach freed state.
TEST_F(TaskGroupTest, TasksOutliveTheirGroupSafely) {
  auto group = std::make_unique<common::TaskGroup>();
  for (int i = 0; i < 50; ++i) group->spawn(io_.get_executor(), wait_an_hour(), "task");
  group->cancel();
  group.reset();
  common::TaskGroup probe;
  probe.spawn(io_.get_executor(), end_at_once(), "probe");
  EXPECT_TRUE(probe.wait_until(soon()));
  EXPECT_TRUE(recorded().empty());
}

// A group or handle kept in a state outlives the runtime: the context's end
// drops the unfinished tasks, and what stays behind must neither count them
// nor reach the context's parts (a strand kept here would, when it goes).
TEST(TaskLifetime, GroupsAndHandlesOutliveTheirContextWithTasksUnfinished) {
  common::TaskGroup group;
  common::TaskHandle handle;
  {
    asio::io_context io;
    group.spawn(io.get_executor(), wait_an_hour(), "waiting");
    handle = common::spawn_task(io.get_executor(), wait_an_hour(), "handled");
    io.poll();  // both now wait on their timers
    group.spawn(io.get_executor(), wait_an_hour(), "never run");
    ASSERT_EQ(group.running(), 2u);
    ASSERT_FALSE(handle.finished());
    io.stop();
  }
  EXPECT_EQ(group.running(), 0u);
  EXPECT_TRUE(group.running_names().empty());
  EXPECT_TRUE(group.wait_until(std::chrono::steady_clock::now()));
  EXPECT_TRUE(handle.finished());
  group.cancel();
  handle.abort();
}

}  // namespace
