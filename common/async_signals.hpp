#pragma once
// Coroutine-friendly lock and one-shot stop signal shared by the servers:
// waiting never blocks a worker thread.
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace common {

// A lock a coroutine waits for without blocking its thread. Waiters resume in
// order, each on its own executor; the lock passes straight to the next one.
class AsyncLock {
 public:
  class Guard {
   public:
    explicit Guard(AsyncLock* l) : lock_(l) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    AsyncLock* lock_;
  };
  boost::asio::awaitable<Guard> acquire();

 private:
  void unlock();
  std::mutex m_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// A one-shot stop signal without a value. Sending it and dropping the sender
// unsent both count as the signal, so a state that replaces or loses its
// sender stops the server all the same.
class StopReceiver;
class StopSender {
 public:
  StopSender() = default;
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& o) noexcept;
  ~StopSender();
  void send();
  explicit operator bool() const { return static_cast<bool>(state_); }

  struct State;

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_channel();
  std::shared_ptr<State> state_;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  // Runs `fn` once when the signal comes (at once when it came already).
  void on_stop(std::function<void()> fn) const;

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_channel();
  std::shared_ptr<StopSender::State> state_;
};

std::pair<StopSender, StopReceiver> make_stop_channel();

}  // namespace common
