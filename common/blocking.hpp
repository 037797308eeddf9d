#pragma once
// Runs a blocking job (an outside tool, a sysfs walk, a tree copy) on a
// thread of the bounded pool and resumes the awaiting coroutine on its
// executor with the result, so the runtime's workers never wait on it. A job still running when
// the runtime's context is destroyed is waited for; its result is dropped.
#include "common/job_threads.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace common {

template <class F>
using BlockingResult = std::expected<std::invoke_result_t<F>, std::string>;

// The error names a job that ended in an exception (the job is "lost").
// Callers start it in a statement of its own (`auto pending =
// run_blocking(...); co_await std::move(pending);`) or pass a job capturing by
// reference only: g++ 12 destroys the lambdas and other aggregates made in a
// co_await expression twice, so `co_await run_blocking([s] {...})` with a
// string, optional or shared pointer among the captures frees it twice.
template <class F>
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
          auto outcome = [&]() -> Result {
            try {
              return job();
            } catch (const std::exception& e) {
              return std::unexpected(std::string("blocking job failed: ") + e.what());
            } catch (...) {
              return std::unexpected(std::string("blocking job failed"));
            }
          }();
          threads.deliver([&] {
            boost::asio::post(ex, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
              std::move(handler)(std::move(outcome));
            });
          });
        });
      },
      boost::asio::use_awaitable, std::move(job));
}

}  // namespace common
