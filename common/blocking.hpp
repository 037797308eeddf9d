#pragma once
// Runs a blocking job (an outside tool, a sysfs walk, a tree copy) on a
// thread of the bounded pool and resumes the awaiting coroutine on its
// executor with the result, so the runtime's workers never wait on it. A job still running when
// the runtime's context is destroyed is waited for; its result is dropped.
#include "common/job_threads.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace common {

namespace blocking_detail {

// A job that takes a std::stop_token can be told to stop.
template <class F>
inline constexpr bool kStoppable = std::is_invocable_v<F&, std::stop_token>;

template <class F, bool = kStoppable<F>>
struct JobReturn {
  using type = std::invoke_result_t<F&>;
};
template <class F>
struct JobReturn<F, true> {
  using type = std::invoke_result_t<F&, std::stop_token>;
};

}  // namespace blocking_detail

template <class F>
using BlockingResult = std::expected<typename blocking_detail::JobReturn<F>::type, std::string>;

// The error of a stoppable job whose caller's stop ended the wait.
inline constexpr std::string_view kBlockingJobStopped = "blocking job stopped";

namespace blocking_detail {

template <class Result, class F, class... Token>
Result run_job(F& job, Token... token) {
  try {
    return job(std::move(token)...);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("blocking job failed: ") + e.what());
  } catch (...) {
    return std::unexpected(std::string("blocking job failed"));
  }
}

// The wait on a stoppable job. Its answer goes to the waiter once: the job's
// result, or a stop that came first. Only the job owns it, so an answer that
// never comes (the context went) frees the waiter's coroutine with the job.
template <class Result>
struct StoppableWait {
  std::mutex mutex;
  std::move_only_function<void(std::exception_ptr, Result)> answer;  // until given
  bool stopped_early = false;  // a stop before the wait began
  std::stop_source job_stop;

  // Any thread.
  void give(std::exception_ptr e, Result r) {
    std::move_only_function<void(std::exception_ptr, Result)> a;
    {
      std::lock_guard lock(mutex);
      a = std::exchange(answer, nullptr);
    }
    if (a) a(std::move(e), std::move(r));
  }
  // The job is told to stop and the wait ends now; `e` is what the waiter
  // gets thrown (none for the caller's stop).
  void stop(std::exception_ptr e) {
    job_stop.request_stop();
    {
      std::lock_guard lock(mutex);
      if (!answer) stopped_early = true;
    }
    give(std::move(e), std::unexpected(std::string(kBlockingJobStopped)));
  }
};

}  // namespace blocking_detail

// The result of a job that answers std::expected<T, E> itself, with the
// pool's error (the job threw) as its own.
template <class T, class E>
std::expected<T, E> joined(std::expected<std::expected<T, E>, std::string> r) {
  if (!r) return std::unexpected(E(std::move(r.error())));
  return std::move(*r);
}

// The error names a job that ended in an exception (the job is "lost").
// Callers start it in a statement of its own (`auto pending =
// run_blocking(...); co_await std::move(pending);`) or pass a job capturing by
// reference only: g++ 12 destroys the lambdas and other aggregates made in a
// co_await expression twice, so `co_await run_blocking([s] {...})` with a
// string, optional or shared pointer among the captures frees it twice.
template <class F>
  requires(!blocking_detail::kStoppable<F>)
boost::asio::awaitable<BlockingResult<F>> run_blocking(F job) {
  using Result = BlockingResult<F>;
  // A coroutine itself, so the job outlives the lazily started initiation.
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Result)>(
      [](auto handler, F job) {
        auto ex = boost::asio::get_associated_executor(handler);
        // The thread belongs to the context the result goes to: destroying
        // that context waits for it, and nothing is posted into it after.
        auto& threads = boost::asio::use_service<JobThreads>(boost::asio::query(ex, boost::asio::execution::context));
        threads.start([&threads, ex, handler = std::move(handler), job = std::move(job)]() mutable {
          auto outcome = blocking_detail::run_job<Result>(job);
          threads.deliver([&] {
            boost::asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
              std::move(handler)(std::move(outcome));
            });
          });
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

// A job that takes a std::stop_token: a cancellation of the awaiting
// coroutine (which then gets operation_aborted thrown) or a stop of `stop`
// (the kBlockingJobStopped error) requests the job's stop and ends the wait
// at once. The job finishes on the pool, whose context waits for it, and its
// result is dropped; so it owns what it captures, and it reads its token
// wherever it may block for long.
template <class F>
  requires blocking_detail::kStoppable<F>
boost::asio::awaitable<BlockingResult<F>> run_blocking(F job, std::stop_token stop = {}) {
  namespace asio = boost::asio;
  using Result = BlockingResult<F>;
  using Wait = blocking_detail::StoppableWait<Result>;
  auto wait = std::make_shared<Wait>();
  const std::weak_ptr<Wait> weak = wait;
  std::stop_callback on_stop(std::move(stop), [weak] {
    if (auto w = weak.lock()) w->stop(nullptr);
  });
  // Built before the co_await (a shared pointer among its temporaries would be freed twice).
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
      [](auto handler, F job, std::shared_ptr<Wait> wait) {
        auto ex = asio::get_associated_executor(handler);
        auto& threads = asio::use_service<JobThreads>(asio::query(ex, asio::execution::context));
        auto slot = asio::get_associated_cancellation_slot(handler);
        bool early = false;
        {
          std::lock_guard lock(wait->mutex);
          early = wait->stopped_early;
          wait->answer = [&threads, ex, handler = std::move(handler)](std::exception_ptr e, Result r) mutable {
            threads.deliver([&] {
              asio::post(ex, [handler = std::move(handler), e = std::move(e), r = std::move(r)]() mutable {
                std::move(handler)(std::move(e), std::move(r));
              });
            });
          };
        }
        if (early) {
          wait->give(nullptr, std::unexpected(std::string(kBlockingJobStopped)));
          return;
        }
        const std::weak_ptr<Wait> weak = wait;
        if (slot.is_connected())
          slot.assign([weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto w = weak.lock())
              w->stop(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
          });
        threads.start([wait = std::move(wait), job = std::move(job)]() mutable {
          auto outcome = blocking_detail::run_job<Result>(job, wait->job_stop.get_token());
          wait->give(nullptr, std::move(outcome));
        });
      },
      asio::use_awaitable, std::move(job), std::move(wait));
  co_return co_await std::move(waiting);
}

}  // namespace common
