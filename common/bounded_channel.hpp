#pragma once
// A bounded queue between media threads (common/channel.hpp is the one for
// coroutines of the async runtime): any number of senders, one
// receiver. A sender either drops the newest item when the queue is full
// (try_send) or waits for room (send), a wait that a stop flag can end. The
// receiver sees the queued items in order after the last sender has gone,
// then the disconnection; senders see the receiver go.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace common {

enum class SendError { Full, Disconnected, Stopped };
enum class RecvError { Timeout, Disconnected };

namespace detail {
template <class T>
struct ThreadChannelCore {
  std::mutex m;
  std::condition_variable readable, writable;
  std::deque<T> items;
  std::size_t capacity = 1;
  std::size_t senders = 1;
  bool receiver = true;
};
}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ThreadChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelSender(const ChannelSender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->m);
      ++core_->senders;
    }
  }
  ChannelSender(ChannelSender&& o) noexcept : core_(std::move(o.core_)) {}
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~ChannelSender() { reset(); }

  // Gives up this sender; the last one gone disconnects the receiver.
  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      --core_->senders;
    }
    core_->readable.notify_all();
    core_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(core_); }

  // Full: the item is dropped (the newest loses, the queue keeps its order).
  std::expected<void, SendError> try_send(T item) {
    if (!core_) return std::unexpected(SendError::Disconnected);
    {
      std::lock_guard lock(core_->m);
      if (!core_->receiver) return std::unexpected(SendError::Disconnected);
      if (core_->items.size() >= core_->capacity) return std::unexpected(SendError::Full);
      core_->items.push_back(std::move(item));
    }
    core_->readable.notify_one();
    return {};
  }

  // Waits for room. A set stop flag ends the wait (checked at least every
  // 10 ms), so a stopping producer never hangs on a consumer that left off.
  std::expected<void, SendError> send(T item, const std::atomic<bool>* stop = nullptr) {
    if (!core_) return std::unexpected(SendError::Disconnected);
    {
      std::unique_lock lock(core_->m);
      for (;;) {
        if (!core_->receiver) return std::unexpected(SendError::Disconnected);
        if (core_->items.size() < core_->capacity) break;
        if (stop && stop->load()) return std::unexpected(SendError::Stopped);
        core_->writable.wait_for(lock, std::chrono::milliseconds(10));
      }
      core_->items.push_back(std::move(item));
    }
    core_->readable.notify_one();
    return {};
  }

 private:
  std::shared_ptr<detail::ThreadChannelCore<T>> core_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ThreadChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~ChannelReceiver() { reset(); }

  void reset() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->m);
      core_->receiver = false;
      core_->items.clear();
    }
    core_->writable.notify_all();
    core_.reset();
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(core_->m);
    const bool ready = core_->readable.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (!core_->items.empty()) {
      T item = std::move(core_->items.front());
      core_->items.pop_front();
      lock.unlock();
      core_->writable.notify_one();
      return item;
    }
    return std::unexpected(ready ? RecvError::Disconnected : RecvError::Timeout);
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->m);
    return core_->items.size();
  }

 private:
  std::shared_ptr<detail::ThreadChannelCore<T>> core_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ThreadChannelCore<T>>();
  core->capacity = capacity == 0 ? 1 : capacity;
  return {ChannelSender<T>(core), ChannelReceiver<T>(core)};
}

}  // namespace common
