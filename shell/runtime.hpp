#pragma once
// The async runtime: one io_context run by a pool of worker threads. Async
// commands, servers and long-running tasks are coroutines spawned on it.
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <thread>
#include <vector>

namespace shell {

class Runtime {
 public:
  // threads == 0: one per core, at least two (a blocking task must not stall the
  // rest), at most eight.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

  // Stops the workers and joins them; pending handlers are dropped. Idempotent.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
};

}  // namespace shell
