#include "common/channel.hpp"

#include "common/on_strand.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace common {

namespace asio = boost::asio;
using boost::system::error_code;

// Each notify wakes the longest waiter; with nobody waiting it stays for the
// next wait, and several fold into one. A waiter is completed by posting to
// its own executor, never inline, so notify() may run under any lock.
struct Notifier::Impl {
  std::mutex m;
  bool pending = false;
  std::uint64_t next_id = 0;
  std::deque<std::pair<std::uint64_t, std::function<void(error_code)>>> waiters;

  std::function<void(error_code)> take(std::uint64_t id) {
    std::lock_guard l(m);
    for (auto it = waiters.begin(); it != waiters.end(); ++it)
      if (it->first == id) {
        auto f = std::move(it->second);
        waiters.erase(it);
        return f;
      }
    return {};
  }
};

Notifier::Notifier(const asio::any_io_executor&) : impl_(std::make_shared<Impl>()) {}
Notifier::~Notifier() = default;

void Notifier::notify() {
  std::function<void(error_code)> f;
  {
    std::lock_guard l(impl_->m);
    if (impl_->waiters.empty()) {
      impl_->pending = true;
      return;
    }
    f = std::move(impl_->waiters.front().second);
    impl_->waiters.pop_front();
  }
  f(error_code{});
}

asio::awaitable<void> Notifier::wait() {
  auto impl = impl_;
  // Held in a variable: GCC 12 mishandles temporaries inside a co_await.
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [impl](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void(error_code)> fire = [h, ex](error_code ec) {
          asio::post(ex, [h, ec]() mutable { std::move(*h)(ec); });
        };
        std::uint64_t id;
        {
          std::lock_guard l(impl->m);
          if (impl->pending) {
            impl->pending = false;
            fire(error_code{});
            return;
          }
          id = ++impl->next_id;
          impl->waiters.emplace_back(id, std::move(fire));
        }
        // An aborted task stops waiting; a wake-up that came first wins.
        if (slot.is_connected())
          slot.assign([impl, id](asio::cancellation_type) {
            if (auto f = impl->take(id)) f(asio::error::operation_aborted);
          });
      },
      asio::use_awaitable);
  co_await std::move(waiting);
}

namespace {

// On the race's own strand: see Notifier::wait_for.
asio::awaitable<bool> woken_within(Notifier& n, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // A wake-up that loses the race is dropped: callers look at their data again.
  auto raced = co_await (n.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return raced.index() == 0;
}

}  // namespace

asio::awaitable<bool> Notifier::wait_for(std::chrono::steady_clock::duration limit) {
  // The race runs on a strand of its own: on a context of several threads it
  // could otherwise end and resume the caller on another thread while its
  // launch still hangs its cancellation handler in the caller's slot, or the
  // half that ends first cancel the other as it starts waiting, and miss it.
  auto racing = woken_within(*this, limit);
  auto waiting = await_on_strand(std::move(racing));
  co_return co_await std::move(waiting);
}

}  // namespace common
