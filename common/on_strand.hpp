#pragma once
// Awaiting coroutines that run on strands of their own, safe when the awaiting
// coroutine is cancelled.
//
// `co_await co_spawn(strand, work, use_awaitable)` hands the awaiting
// coroutine's cancellation slot to co_spawn, whose handler (Boost 1.81) posts
// the emission to the strand holding a bare pointer into that slot: when the
// work ends before the posted emission runs, the awaiting side resumes, clears
// its slot (or its parallel group goes), and the emission reaches freed memory.
// Here the awaiting side's handler forwards a cancellation onto the work's
// strand together with shared ownership of everything it touches, and emits
// only while the work still runs; the waiting side resumes when the work has
// ended, whichever way.
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

namespace on_strand_detail {

namespace asio = boost::asio;

// One spawned work: its strand, the signal its coroutine's cancellation hangs
// on, and whether it has ended. `cancel` and `ended` are touched on `strand` only.
template <class T>
struct Work {
  explicit Work(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  bool ended = false;
  std::optional<T> value;  // written on the strand before the waiter resumes
};

template <class T>
struct Group {
  std::vector<std::shared_ptr<Work<T>>> works;  // fixed before the first is launched
  std::atomic<std::size_t> left{0};
  std::mutex error_mutex;
  std::exception_ptr error;  // the first work's exception
  std::function<void()> resume;  // set before the launch; called once, by the last to end
};

template <class T>
struct ForwardCancel {
  std::shared_ptr<Group<T>> group;
  void operator()(asio::cancellation_type_t type) const {
    for (const auto& w : group->works)
      asio::post(w->strand, [w, type] {
        if (!w->ended) w->cancel.emit(type);
      });
  }
};

inline asio::awaitable<std::monostate> as_value(asio::awaitable<void> a) {
  co_await std::move(a);
  co_return std::monostate{};
}

// Starts the works once the waiting coroutine is suspended.
template <class T>
struct Launch {
  std::shared_ptr<Group<T>> group;
  std::vector<asio::awaitable<T>>* works;

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Installed before any work starts: the last one's end clears it.
    if (slot.is_connected()) slot.template emplace<ForwardCancel<T>>(ForwardCancel<T>{group});
    auto h = std::make_shared<Handler>(std::move(handler));
    group->resume = [h, guard = asio::make_work_guard(asio::get_associated_executor(*h))]() mutable {
      // On the waiter's own executor, where its slot is cleared as it resumes.
      asio::post(guard.get_executor(), [h] { std::move(*h)(); });
      guard.reset();
    };
    auto owned = std::move(*works);
    for (std::size_t i = 0; i < owned.size(); ++i) {
      auto w = group->works[i];
      asio::co_spawn(w->strand, std::move(owned[i]),
                     asio::bind_cancellation_slot(w->cancel.slot(), Ended{group, w}));
    }
  }

  // On the work's strand.
  struct Ended {
    std::shared_ptr<Group<T>> group;
    std::shared_ptr<Work<T>> w;
    template <class... V>
    void operator()(std::exception_ptr e, V&&... v) const {
      w->ended = true;
      if (e) {
        std::lock_guard lk(group->error_mutex);
        if (!group->error) group->error = e;
      } else {
        (w->value.emplace(std::forward<V>(v)), ...);
      }
      if (group->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        auto resume = std::move(group->resume);
        resume();
      }
    }
  };
};

// Runs each work on a strand of its own over `ex`; resumes once all have
// ended. The caller owns the group.
template <class T>
asio::awaitable<void> run(asio::any_io_executor ex, std::vector<asio::awaitable<T>> works,
                          std::shared_ptr<Group<T>> group) {
  for (std::size_t i = 0; i < works.size(); ++i)
    group->works.push_back(std::make_shared<Work<T>>(asio::make_strand(ex)));
  group->left = works.size();
  if (works.empty()) co_return;
  // Built before the co_await: g++ 12 destroys temporaries of a co_await's
  // full expression twice (here a shared_ptr, freeing the group).
  auto launched =
      asio::async_initiate<decltype(asio::use_awaitable), void()>(Launch<T>{group, &works}, asio::use_awaitable);
  co_await std::move(launched);
}

}  // namespace on_strand_detail

// Awaits `work` run on a strand of its own over `ex` (the awaiting coroutine's
// executor by default). A cancellation of the awaiting coroutine reaches the
// work, and the wait still ends only when the work has: its value or its
// exception (often operation_aborted) is what the awaiting side gets.
template <class T>
boost::asio::awaitable<T> await_on_strand(boost::asio::awaitable<T> work) {
  namespace d = on_strand_detail;
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<boost::asio::awaitable<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> one;
  if constexpr (std::is_void_v<T>)
    one.push_back(d::as_value(std::move(work)));
  else
    one.push_back(std::move(work));
  auto group = std::make_shared<d::Group<std::conditional_t<std::is_void_v<T>, std::monostate, T>>>();
  auto running = d::run(ex, std::move(one), group);
  co_await std::move(running);
  if (group->error) std::rethrow_exception(group->error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*group->works.front()->value);
}

// Awaits all of `works`, each run on a strand of its own over the awaiting
// coroutine's executor, so they run in parallel on a multi-threaded context.
// A cancellation reaches each that still runs; the first exception is
// rethrown once all have ended.
inline boost::asio::awaitable<void> await_all_on_strands(std::vector<boost::asio::awaitable<void>> works) {
  namespace d = on_strand_detail;
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<boost::asio::awaitable<std::monostate>> wrapped;
  for (auto& w : works) wrapped.push_back(d::as_value(std::move(w)));
  auto group = std::make_shared<d::Group<std::monostate>>();
  auto running = d::run(ex, std::move(wrapped), group);
  co_await std::move(running);
  if (group->error) std::rethrow_exception(group->error);
}

}  // namespace common
