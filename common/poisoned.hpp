#pragma once
// A value behind a mutex that turns unusable ("poisoned") when a holder
// leaves by an exception, so later users see that its content may be half
// written instead of reading it as sound.
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace common {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
 public:
  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  class Guard {
   public:
    explicit Guard(Poisonable* p) : p_(p), lock_(p->mutex_), unwinding_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : p_(std::exchange(o.p_, nullptr)), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (p_ && std::uncaught_exceptions() > unwinding_) p_->poisoned_ = true;
    }
    T& operator*() { return p_->value_; }
    T* operator->() { return &p_->value_; }

   private:
    Poisonable* p_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  // The held value, or nothing when the lock is poisoned (it is released again).
  std::optional<Guard> lock() {
    Guard g(this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }

  bool is_poisoned() {
    std::lock_guard l(mutex_);
    return poisoned_;
  }
  // For tests of the callers' poisoned paths.
  void poison() {
    std::lock_guard l(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};
};

}  // namespace common
