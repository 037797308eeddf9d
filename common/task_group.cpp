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

struct GroupRunner;

struct Entry {
  std::string name;
  std::weak_ptr<GroupRunner> runner;  // never owns: the strand must not outlive its context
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
  std::map<std::uint64_t, Entry> tasks;
  std::uint64_t next = 0;
};

namespace {

// Leaves the group when the runner goes, whether the task completed or its
// context dropped it unfinished; declared first in GroupRunner so the strand is
// gone before a waiter sees the group empty.
struct Membership {
  std::shared_ptr<TaskGroup::State> group;
  std::uint64_t id;
  ~Membership() {
    {
      std::lock_guard lock(group->mutex);
      group->tasks.erase(id);
    }
    group->ended.notify_all();
  }
};

// Owned by the task's completion only, so it goes with the coroutine: when
// the context is destroyed first, its shutdown destroys the completion while
// the strand's service still exists.
struct GroupRunner {
  GroupRunner(const asio::any_io_executor& ex, std::shared_ptr<TaskGroup::State> g, std::uint64_t id, std::string n)
      : member{std::move(g), id}, strand(asio::make_strand(ex)), name(std::move(n)) {}
  Membership member;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted on the strand only
  bool done = false;                 // on the strand only
  std::string name;
};

}  // namespace

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

void TaskGroup::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  std::shared_ptr<GroupRunner> r;
  {
    std::lock_guard lock(s_->mutex);
    const std::uint64_t id = s_->next++;
    r = std::make_shared<GroupRunner>(ex, s_, id, name);
    s_->tasks.emplace(id, Entry{std::move(name), r});
  }
  asio::cancellation_slot slot = r->signal.slot();
  auto strand = r->strand;
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(slot, [r = std::move(r)](std::exception_ptr e) {
                   r->done = true;
                   record(r->name, e);
                 }));
}

void TaskGroup::cancel() {
  std::vector<std::shared_ptr<GroupRunner>> runners;
  {
    std::lock_guard lock(s_->mutex);
    for (const auto& [id, entry] : s_->tasks)
      if (auto r = entry.runner.lock()) runners.push_back(std::move(r));
  }
  // The last reference may go here, outside the lock: a runner's end takes it.
  for (auto& r : runners)
    asio::post(r->strand, [r] {
      if (!r->done) r->signal.emit(asio::cancellation_type::terminal);
    });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(s_->mutex);
  return s_->tasks.size();
}

std::vector<std::string> TaskGroup::running_names() const {
  std::lock_guard lock(s_->mutex);
  std::vector<std::string> names;
  for (const auto& [id, entry] : s_->tasks) names.push_back(entry.name);
  return names;
}

bool TaskGroup::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(s_->mutex);
  return s_->ended.wait_until(lock, deadline, [this] { return s_->tasks.empty(); });
}

}  // namespace common
