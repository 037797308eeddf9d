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

struct TaskHandle::State {
  explicit State(const asio::any_io_executor& ex, std::string n) : strand(asio::make_strand(ex)), name(std::move(n)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::atomic<bool> done{false};
  std::string name;
};

void TaskHandle::abort() const {
  if (!s_ || s_->done.load()) return;
  asio::post(s_->strand, [s = s_] {
    if (!s->done.load()) s->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const { return !s_ || s_->done.load(); }

TaskHandle spawn_task(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string name) {
  TaskHandle h;
  h.s_ = std::make_shared<TaskHandle::State>(ex, std::move(name));
  auto s = h.s_;
  asio::co_spawn(s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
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
