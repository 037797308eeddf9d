#pragma once
// The tasks a service started and left running, as one group it can end and
// wait for. Each task runs on a strand of its own; an exception that escapes
// one is recorded as a panic (common/panic.hpp) with the task's name, never
// dropped. cancel() ends every task at its next suspension point.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace common {

class TaskGroup {
 public:
  TaskGroup();
  // Leaves its tasks to their context: the context may be gone already (a
  // group in a state outlives the runtime), so nothing is posted to it here.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Any thread. A cancelled group takes new tasks: a service may start again.
  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task, std::string name);
  // Terminal cancellation of every task still running; any thread, idempotent.
  void cancel();
  std::size_t running() const;
  std::vector<std::string> running_names() const;
  // Blocks until every task has ended or the deadline has passed; true when
  // none is left. Never on a thread the tasks need.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  struct State;

 private:
  // Shared with the tasks' completions, which may run after the group has gone.
  std::shared_ptr<State> s_;
};

}  // namespace common
