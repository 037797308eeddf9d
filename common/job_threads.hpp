#pragma once
// A bounded pool of threads for blocking jobs whose results go back to one
// execution context (an io_context). At most kMaxThreads jobs run at once;
// more wait their turn in order, so a burst (a thumbnail per window) cannot
// start a thread each. The context's destruction waits for the running jobs,
// drops those still waiting, and lets none of them post into it afterwards,
// so a job still running at exit neither outlives its context nor touches it
// once gone.
#include <boost/asio/execution_context.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

class JobThreads final : public boost::asio::execution_context::service {
 public:
  using key_type = JobThreads;
  static inline boost::asio::execution_context::id id;
  static constexpr std::size_t kMaxThreads = 16;

  explicit JobThreads(boost::asio::execution_context& context);
  ~JobThreads() override;

  // Queues `job` for a thread of the pool (started when none is free and
  // the pool is not full); false, and `job` is dropped, once the context is
  // shutting down.
  bool start(std::move_only_function<void()> job);
  // Runs `post` (which hands a result to the context) unless the context is
  // shutting down; false when it is.
  bool deliver(std::move_only_function<void()> post);

  // Threads started so far (they stay until shutdown); for tests.
  std::size_t threads() const;

 private:
  void shutdown() override;
  void work();

  mutable std::mutex m_;
  std::condition_variable wake_;
  bool closed_ = false;
  std::size_t idle_ = 0;
  std::deque<std::move_only_function<void()>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace common
