#pragma once
// Channels between coroutines of the async runtime:
// - make_channel: many senders, one receiver, first in first out. `send`
//   never waits; `send_async` waits while the channel holds its budget (a
//   cost per item, e.g. its bytes), so a fast producer is slowed instead of
//   filling memory. The channel closes when the last sender is gone;
//   sends fail once the receiver is gone.
// - make_broadcast: every receiver gets every item; one that falls more than
//   `capacity` items behind loses the oldest and is told how many.
// Waiting never blocks a thread, and an aborted task stops waiting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace common {

// A wake-up: notify() wakes the waiter, or the next wait() when none waits.
class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  void notify();
  boost::asio::awaitable<void> wait();
  // False when `limit` passed first. Any executor: the race runs on a strand
  // of its own.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

namespace detail {
template <class T>
struct ChannelCore {
  ChannelCore(const boost::asio::any_io_executor& ex, std::size_t b, std::function<std::size_t(const T&)> c)
      : budget(b), cost(std::move(c)), data(ex), space(ex) {}
  std::mutex m;
  std::deque<std::pair<T, std::size_t>> queue;
  std::size_t used = 0;
  const std::size_t budget;
  const std::function<std::size_t(const T&)> cost;
  std::size_t senders = 0;
  bool receiver_alive = true;
  Notifier data, space;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  using Core = detail::ChannelCore<T>;
  Sender() = default;
  explicit Sender(std::shared_ptr<Core> c) : c_(std::move(c)) { attach(); }
  Sender(const Sender& o) : c_(o.c_) { attach(); }
  Sender(Sender&& o) noexcept : c_(std::move(o.c_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(c_, o.c_);
    return *this;
  }
  ~Sender() { reset(); }

  void reset() {
    if (!c_) return;
    bool last;
    {
      std::lock_guard l(c_->m);
      last = --c_->senders == 0;
    }
    if (last) c_->data.notify();
    c_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(c_); }
  // The same channel (not merely an equal one).
  bool same_channel(const Sender& o) const { return c_ && c_ == o.c_; }

  enum class TrySend { Sent, Full, Closed };
  // Never waits: refuses the item when the budget is used up.
  TrySend try_send(T v) const {
    if (!c_) return TrySend::Closed;
    {
      std::lock_guard l(c_->m);
      if (!c_->receiver_alive) return TrySend::Closed;
      const std::size_t n = c_->cost ? c_->cost(v) : 1;
      if (c_->used != 0 && c_->used + n > c_->budget) return TrySend::Full;
      c_->used += n;
      c_->queue.emplace_back(std::move(v), n);
    }
    c_->data.notify();
    return TrySend::Sent;
  }

  // Never waits, whatever the budget; false when the receiver is gone.
  bool send(T v) const {
    if (!c_) return false;
    {
      std::lock_guard l(c_->m);
      if (!c_->receiver_alive) return false;
      const std::size_t n = c_->cost ? c_->cost(v) : 1;
      c_->used += n;
      c_->queue.emplace_back(std::move(v), n);
    }
    c_->data.notify();
    return true;
  }

  // Waits while the budget is used up (an item larger than the whole budget
  // passes once the channel is empty); false when the receiver is gone.
  boost::asio::awaitable<bool> send_async(T v) const {
    if (!c_) co_return false;
    const std::size_t n = c_->cost ? c_->cost(v) : 1;
    for (;;) {
      bool room_left = false;
      {
        std::unique_lock l(c_->m);
        if (!c_->receiver_alive) {
          l.unlock();
          c_->space.notify();  // pass the news on to the next waiting sender
          co_return false;
        }
        if (c_->used == 0 || c_->used + n <= c_->budget) {
          c_->used += n;
          c_->queue.emplace_back(std::move(v), n);
          room_left = c_->used < c_->budget;
          l.unlock();
          c_->data.notify();
          if (room_left) c_->space.notify();
          co_return true;
        }
      }
      co_await c_->space.wait();
    }
  }

 private:
  void attach() {
    if (!c_) return;
    std::lock_guard l(c_->m);
    ++c_->senders;
  }
  std::shared_ptr<Core> c_;
};

template <class T>
class Receiver {
 public:
  using Core = detail::ChannelCore<T>;
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Core> c) : c_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    c_ = std::move(o.c_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; nothing once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        std::unique_lock l(c_->m);
        if (!c_->queue.empty()) {
          auto [v, n] = std::move(c_->queue.front());
          c_->queue.pop_front();
          c_->used -= n;
          l.unlock();
          c_->space.notify();
          co_return std::optional<T>(std::move(v));
        }
        if (c_->senders == 0) co_return std::nullopt;
      }
      co_await c_->data.wait();
    }
  }

  // The next item without waiting; `closed` tells an empty queue whose
  // senders are all gone.
  std::optional<T> try_recv(bool* closed = nullptr) {
    std::unique_lock l(c_->m);
    if (!c_->queue.empty()) {
      auto [v, n] = std::move(c_->queue.front());
      c_->queue.pop_front();
      c_->used -= n;
      l.unlock();
      c_->space.notify();
      return std::optional<T>(std::move(v));
    }
    if (closed) *closed = c_->senders == 0;
    return std::nullopt;
  }

  struct Timed {
    std::optional<T> item;
    bool closed = false;  // no item: the senders are gone (else the time passed)
  };
  // The next item, waiting at most `limit`. A time-out never loses an item.
  boost::asio::awaitable<Timed> recv_for(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool closed = false;
      if (auto v = try_recv(&closed)) co_return Timed{std::move(v), false};
      if (closed) co_return Timed{std::nullopt, true};
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) co_return Timed{};
      co_await c_->data.wait_for(left);
    }
  }

  // Drops what is queued; later sends fail.
  void close() {
    if (!c_) return;
    {
      std::lock_guard l(c_->m);
      c_->receiver_alive = false;
      c_->queue.clear();
      c_->used = 0;
    }
    c_->space.notify();
    c_.reset();
  }

 private:
  std::shared_ptr<Core> c_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& ex,
                                               std::size_t budget = std::numeric_limits<std::size_t>::max(),
                                               std::function<std::size_t(const T&)> cost = {}) {
  auto core = std::make_shared<detail::ChannelCore<T>>(ex, budget, std::move(cost));
  Sender<T> tx(core);
  Receiver<T> rx(core);
  return {std::move(tx), std::move(rx)};
}

// ---- broadcast ----------------------------------------------------------------------------

template <class T>
struct BroadcastItem {
  std::optional<T> value;    // absent: lagged or closed
  std::uint64_t lagged = 0;  // items lost before the next one, when lagged
  bool closed() const { return !value && lagged == 0; }
};

namespace detail {
template <class T>
struct BroadcastSub {
  explicit BroadcastSub(const boost::asio::any_io_executor& ex) : wake(ex) {}
  std::deque<T> queue;  // under the core's mutex
  std::uint64_t lost = 0;
  Notifier wake;
};
template <class T>
struct BroadcastCore {
  std::mutex m;
  std::size_t capacity;
  std::size_t senders = 0;
  std::vector<std::weak_ptr<BroadcastSub<T>>> subs;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> c, std::shared_ptr<detail::BroadcastSub<T>> s)
      : c_(std::move(c)), s_(std::move(s)) {}

  boost::asio::awaitable<BroadcastItem<T>> recv() {
    for (;;) {
      {
        std::lock_guard l(c_->m);
        if (s_->lost) co_return BroadcastItem<T>{std::nullopt, std::exchange(s_->lost, 0)};
        if (!s_->queue.empty()) {
          BroadcastItem<T> item{std::move(s_->queue.front()), 0};
          s_->queue.pop_front();
          co_return item;
        }
        if (c_->senders == 0) co_return BroadcastItem<T>{};
      }
      co_await s_->wake.wait();
    }
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> c_;
  std::shared_ptr<detail::BroadcastSub<T>> s_;
};

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> c) : c_(std::move(c)) {
    std::lock_guard l(c_->m);
    ++c_->senders;
  }
  BroadcastSender(const BroadcastSender& o) : BroadcastSender(o.c_) {}
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  ~BroadcastSender() {
    std::vector<std::shared_ptr<detail::BroadcastSub<T>>> live;
    {
      std::lock_guard l(c_->m);
      if (--c_->senders != 0) return;
      for (auto& w : c_->subs)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (auto& s : live) s->wake.notify();
  }

  // False when no receiver exists.
  bool send(const T& v) const {
    std::vector<std::shared_ptr<detail::BroadcastSub<T>>> live;
    {
      std::lock_guard l(c_->m);
      std::erase_if(c_->subs, [](auto& w) { return w.expired(); });
      for (auto& w : c_->subs) {
        auto s = w.lock();
        if (!s) continue;
        s->queue.push_back(v);
        if (s->queue.size() > c_->capacity) {
          s->queue.pop_front();
          ++s->lost;
        }
        live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->wake.notify();
    return !live.empty();
  }

  BroadcastReceiver<T> subscribe(const boost::asio::any_io_executor& ex) const {
    auto s = std::make_shared<detail::BroadcastSub<T>>(ex);
    std::lock_guard l(c_->m);
    c_->subs.push_back(s);
    return BroadcastReceiver<T>(c_, s);
  }

 private:
  std::shared_ptr<detail::BroadcastCore<T>> c_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(const boost::asio::any_io_executor& ex,
                                                                   std::size_t capacity) {
  auto core = std::make_shared<detail::BroadcastCore<T>>();
  core->capacity = capacity;
  BroadcastSender<T> tx(core);
  auto rx = tx.subscribe(ex);
  return {std::move(tx), std::move(rx)};
}

}  // namespace common
