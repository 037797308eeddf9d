#include "common/async_signals.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace common {

namespace asio = boost::asio;

asio::awaitable<AsyncLock::Guard> AsyncLock::acquire() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::unique_lock lk(m_);
        if (!held_) {
          held_ = true;
          lk.unlock();
          asio::post(std::move(*h));
          return;
        }
        waiters_.push_back([h] { asio::post(std::move(*h)); });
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
