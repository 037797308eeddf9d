#pragma once
// Work for the main thread awaited from a coroutine: the job is posted to the
// main thread and its answer resumes the caller on the caller's own executor.
// A runtime thread never waits for the main thread, which can be busy for
// seconds building a window; blocking waits are for plain threads only
// (WindowSystem's calls off the main thread).
#include "host/host.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace host {

namespace detail {

// The caller's completion with the answer to give it. Whichever way it goes
// (the job ran, threw, or the main loop ended and dropped it unrun), the
// completion is posted to the caller's executor, so the coroutine is resumed,
// or dropped with its own context, on its own threads and never on the main
// thread. What the job threw is thrown in the caller.
template <class Handler, class R>
class MainCall {
 public:
  MainCall(Handler handler, R fallback) : handler_(std::move(handler)), answer_(std::move(fallback)) {}
  MainCall(const MainCall&) = delete;
  MainCall& operator=(const MainCall&) = delete;
  ~MainCall() {
    auto ex = boost::asio::get_associated_executor(handler_);
    boost::asio::post(ex, [h = std::move(handler_), e = error_, a = std::move(answer_)]() mutable {
      std::move(h)(e, std::move(a));
    });
  }
  template <class F>
  void run(F& fn) {
    try {
      answer_ = fn();
    } catch (...) {
      error_ = std::current_exception();
    }
  }

 private:
  Handler handler_;
  std::exception_ptr error_;
  R answer_;
};

}  // namespace detail

// Runs fn on the main thread and completes with its answer; with `fallback`
// when the main loop ends before it runs fn.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> on_main(Host& host, F fn, R fallback) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
      [&host](auto handler, F fn, R fallback) {
        using Call = detail::MainCall<std::decay_t<decltype(handler)>, R>;
        auto call = std::make_shared<Call>(std::move(handler), std::move(fallback));
        auto job = std::make_shared<F>(std::move(fn));
        host.run_on_main([call = std::move(call), job]() mutable {
          call->run(*job);
          call.reset();  // posts the answer now
        });
      },
      boost::asio::use_awaitable, std::move(fn), std::move(fallback));
}

}  // namespace host
