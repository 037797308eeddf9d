#include "common/async_signals.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <vector>

namespace common {

namespace asio = boost::asio;

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  const auto release = [this] { unlock(); };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, release](auto handler) {
        using Handler = decltype(handler);
        using Release = decltype(release);
        // The lock passes with the resumption. A resumption dropped unrun (its
        // context shutting down) passes the lock on; otherwise it would stay
        // taken, with every later waiter queued for ever.
        struct Handoff {
          Handoff(Release r, Handler&& h) : release(r), handler(std::move(h)) {}
          ~Handoff() {
            if (granted && handler) release();  // before the handler (and what it keeps alive) goes
          }
          Release release;
          std::optional<Handler> handler;
          bool granted = false;
        };
        auto h = std::make_shared<Handoff>(release, std::move(handler));
        auto grant = [h] {
          h->granted = true;
          const auto executor = asio::get_associated_executor(*h->handler);
          asio::post(executor, [h] {
            auto resume = std::move(*h->handler);
            h->handler.reset();
            std::move(resume)();
          });
        };
        std::unique_lock lk(m_);
        if (!held_) {
          held_ = true;
          lk.unlock();
          grant();
          return;
        }
        waiters_.push_back(std::move(grant));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void AsyncLock::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

struct StopSender::State {
  std::mutex m;
  bool signalled = false;
  std::vector<std::function<void()>> waiting;

  void fire() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(m);
      if (signalled) return;
      signalled = true;
      fns = std::exchange(waiting, {});
    }
    for (auto& f : fns) f();
  }
};

std::pair<StopSender, StopReceiver> make_stop_channel() {
  auto state = std::make_shared<StopSender::State>();
  StopSender tx;
  tx.state_ = state;
  StopReceiver rx;
  rx.state_ = state;
  return {std::move(tx), std::move(rx)};
}

StopSender& StopSender::operator=(StopSender&& o) noexcept {
  if (this != &o) {
    if (state_) state_->fire();  // replacing a sender drops the old one
    state_ = std::move(o.state_);
  }
  return *this;
}

StopSender::~StopSender() {
  if (state_) state_->fire();
}

void StopSender::send() {
  if (auto st = std::move(state_)) st->fire();
}

void StopReceiver::on_stop(std::function<void()> fn) const {
  if (!state_) {
    fn();
    return;
  }
  {
    std::lock_guard lk(state_->m);
    if (!state_->signalled) {
      state_->waiting.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace common
