#pragma once
// Threads for blocking jobs whose results go back to one execution context
// (an io_context). The context's destruction waits for them and lets none of
// them post into it afterwards, so a job still running at exit neither
// outlives its context nor touches it once gone.
#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace common {

class JobThreads final : public boost::asio::execution_context::service {
 public:
  using key_type = JobThreads;
  static inline boost::asio::execution_context::id id;

  explicit JobThreads(boost::asio::execution_context& context);
  ~JobThreads() override;

  // Runs `job` on a thread of its own; false, and `job` is dropped, once the
  // context is shutting down.
  bool start(std::move_only_function<void()> job);
  // Runs `post` (which hands a result to the context) unless the context is
  // shutting down; false when it is.
  bool deliver(std::move_only_function<void()> post);

 private:
  void shutdown() override;
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_;
  bool closed_ = false;
  std::list<Entry> threads_;
};

}  // namespace common
