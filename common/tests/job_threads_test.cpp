#include "common/job_threads.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

using common::JobThreads;
using namespace std::chrono_literals;

namespace {

// Jobs that hold their thread until the gate opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0}, most{0}, done{0};
  void pass() {
    const int now = ++running;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return open; });
    --running;
    ++done;
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
  bool until(const std::function<bool()>& ok) {
    for (int i = 0; i < 3000 && !ok(); ++i) std::this_thread::sleep_for(10ms);
    return ok();
  }
};

}  // namespace

TEST(JobThreads, ABurstRunsOnABoundedNumberOfThreadsAndEveryJobRuns) {
  boost::asio::io_context io;
  auto& pool = boost::asio::use_service<JobThreads>(io);
  Gate gate;
  constexpr int kJobs = 100;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(pool.start([&] { gate.pass(); }));
  EXPECT_TRUE(gate.until([&] { return gate.running.load() == int(JobThreads::kMaxThreads); }));
  EXPECT_EQ(pool.threads(), JobThreads::kMaxThreads);
  gate.release();
  EXPECT_TRUE(gate.until([&] { return gate.done.load() == kJobs; }));
  EXPECT_LE(gate.most.load(), int(JobThreads::kMaxThreads));
  EXPECT_EQ(pool.threads(), JobThreads::kMaxThreads);  // reused, not one per job
}

TEST(JobThreads, TheContextsEndWaitsForRunningJobsAndDropsWaitingOnes) {
  Gate gate;
  std::atomic<int> dropped{0};
  struct Counted {
    std::atomic<int>* n;
    explicit Counted(std::atomic<int>& c) : n(&c) {}
    Counted(Counted&& o) noexcept : n(std::exchange(o.n, nullptr)) {}
    ~Counted() {
      if (n) ++*n;
    }
  };
  std::thread ender;
  {
    auto io = std::make_unique<boost::asio::io_context>();
    auto& pool = boost::asio::use_service<JobThreads>(*io);
    for (std::size_t i = 0; i < JobThreads::kMaxThreads; ++i) ASSERT_TRUE(pool.start([&] { gate.pass(); }));
    ASSERT_TRUE(gate.until([&] { return gate.running.load() == int(JobThreads::kMaxThreads); }));
    std::atomic<bool> ran_late{false};
    ASSERT_TRUE(pool.start([&, c = Counted(dropped)] { ran_late = true; }));
    std::atomic<bool> ended{false};
    ender = std::thread([&] {
      io.reset();  // joins the running jobs
      ended = true;
    });
    EXPECT_TRUE(gate.until([&] { return dropped.load() == 1; })) << "the waiting job was not dropped";
    EXPECT_FALSE(ended.load()) << "the end did not wait for the running jobs";
    gate.release();
    ender.join();
    EXPECT_EQ(gate.done.load(), int(JobThreads::kMaxThreads));
    EXPECT_FALSE(ran_late.load());
  }
}
