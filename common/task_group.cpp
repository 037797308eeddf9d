#include "common/task_group.hpp"

#include "common/log.hpp"
#include "common/panic.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>

namespace common {

namespace asio = boost::asio;

namespace {

struct Task {
  Task(const asio::any_io_executor& ex, std::string n) : strand(asio::make_strand(ex)), name(std::move(n)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  std::string name;
};

void record(const std::string& name, std::exception_ptr e) {
  if (!e) return;
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (err.code() == asio::error::operation_aborted) return;  // its cancellation
    text = err.what();
  } catch (const std::exception& err) {
    text = err.what();
  } catch (...) {
    text = "an unknown exception";
  }
  const std::string line = "task " + name + " failed: " + text;
  if (!panic::report(line)) logging::error("quorvane_desktop", line);
}

}  // namespace

struct TaskGroup::State {
  mutable std::mutex mutex;
  mutable std::condition_variable ended;
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks;
  std::uint64_t next = 0;
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  auto t = std::make_shared<Task>(ex, std::move(name));
  std::uint64_t id;
  {
    std::lock_guard lock(s_->mutex);
    id = s_->next++;
    s_->tasks.emplace(id, t);
  }
  // The completion holds the task: its signal outlives the coroutine's slot.
  asio::co_spawn(t->strand, std::move(task),
                 asio::bind_cancellation_slot(t->signal.slot(), [s = s_, t, id](std::exception_ptr e) {
                   record(t->name, e);
                   {
                     std::lock_guard lock(s->mutex);
                     s->tasks.erase(id);
                   }
                   s->ended.notify_all();
                 }));
}

void TaskGroup::cancel() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(s_->mutex);
    for (const auto& [id, t] : s_->tasks) tasks.push_back(t);
  }
  for (auto& t : tasks) asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::terminal); });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(s_->mutex);
  return s_->tasks.size();
}

std::vector<std::string> TaskGroup::running_names() const {
  std::lock_guard lock(s_->mutex);
  std::vector<std::string> names;
  for (const auto& [id, t] : s_->tasks) names.push_back(t->name);
  return names;
}

bool TaskGroup::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(s_->mutex);
  return s_->ended.wait_until(lock, deadline, [this] { return s_->tasks.empty(); });
}

}  // namespace common
