#include "common/task.hpp"

#include "common/log.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <exception>

namespace common {

namespace asio = boost::asio;

namespace {
struct Runner;
}

struct TaskHandle::State {
  explicit State(std::string n) : name(std::move(n)) {}
  std::atomic<bool> done{false};
  std::string name;
  // Set once before the handle is returned. Never owning: a handle kept in a
  // state may outlive the context, and the strand must not.
  std::weak_ptr<Runner> runner;
};

namespace {

// Owned by the task's completion only, so it goes with the coroutine, also
// when the context drops the task unfinished at its destruction.
struct Runner {
  Runner(const asio::any_io_executor& ex, std::shared_ptr<TaskHandle::State> st)
      : state(std::move(st)), strand(asio::make_strand(ex)) {}
  ~Runner() { state->done.store(true); }
  std::shared_ptr<TaskHandle::State> state;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
};

}  // namespace

void TaskHandle::abort() const {
  if (!s_ || s_->done.load()) return;
  auto r = s_->runner.lock();
  if (!r) return;
  asio::post(r->strand, [r] {
    if (!r->state->done.load()) r->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !s_ || s_->done.load(); }

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  TaskHandle h;
  h.s_ = std::make_shared<TaskHandle::State>(std::move(name));
  auto r = std::make_shared<Runner>(ex, h.s_);
  h.s_->runner = r;
  asio::cancellation_slot slot = r->signal.slot();
  auto strand = r->strand;
  asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(slot, [r = std::move(r)](std::exception_ptr e) {
                   const auto& s = r->state;
                   s->done.store(true);
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& err) {
                     if (err.code() == asio::error::operation_aborted) return;
                     logging::error("quorvane_desktop", "task " + s->name + " ended: " + err.what());
                   } catch (const std::exception& err) {
                     logging::error("quorvane_desktop", "task " + s->name + " ended: " + err.what());
                   } catch (...) {
                     logging::error("quorvane_desktop", "task " + s->name + " ended with an unknown exception");
                   }
                 }));
  return h;
}

}  // namespace common
