#pragma once
// Event loops of their own, one thread each, for work that should stay on the
// thread that saw it (a server's connections, the relay's rooms): no strand and
// no hand-off between threads. A handler that throws does not end its loop.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace common {

class LoopThreads {
 public:
  // The loops are made here and run from start(), so a caller can arm their
  // first timers before any thread runs them. Threads are named "<name>-<i>".
  LoopThreads(unsigned n, std::string name);
  ~LoopThreads();
  LoopThreads(const LoopThreads&) = delete;
  LoopThreads& operator=(const LoopThreads&) = delete;

  void start();
  // Ends the loops and joins their threads; a loop's own thread stopping the
  // set is detached instead (it ends once its handler returns).
  void stop();

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& at(std::size_t i) { return *contexts_[i]; }

 private:
  std::string name_;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace common
