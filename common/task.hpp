#pragma once
// An abortable task: a coroutine spawned on a strand of its own, ended from
// any thread by a terminal cancellation. The task stops at its next
// suspension point; the handle never waits for it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace common {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Idempotent, any thread. A task that has ended is left alone.
  void abort() const;
  bool finished() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

  struct State;

 private:
  friend TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                               std::string name);
  std::shared_ptr<State> s_;
};

// Starts `task` on a new strand of `ex`. An exception other than the abort's
// own is logged with the task's name and ends only this task.
TaskHandle spawn_task(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name);

}  // namespace common
