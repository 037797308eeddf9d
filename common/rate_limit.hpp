#pragma once
// Rate limits for what outside input can make us do over and over (log
// lines, events to the pages, replies): a token bucket, and a counter that
// lets one line of a kind through per interval and counts the rest.
// Neither locks: the owner does.
#include <chrono>
#include <cstdint>
#include <optional>

namespace common {

using RateClock = std::chrono::steady_clock;

// A burst of `burst`, then `per_second`. Starts full.
class TokenBucket {
 public:
  TokenBucket(double per_second, double burst) : rate_(per_second), burst_(burst), tokens_(burst) {}

  bool take(RateClock::time_point now = RateClock::now(), double n = 1) {
    refill(now);
    if (tokens_ < n) return false;
    tokens_ -= n;
    return true;
  }
  // Whether a take would succeed now, without taking.
  bool ready(RateClock::time_point now = RateClock::now(), double n = 1) {
    refill(now);
    return tokens_ >= n;
  }

 private:
  void refill(RateClock::time_point now) {
    if (started_ && now > at_) {
      tokens_ += std::chrono::duration<double>(now - at_).count() * rate_;
      if (tokens_ > burst_) tokens_ = burst_;
    }
    if (!started_ || now > at_) at_ = now;
    started_ = true;
  }
  double rate_, burst_, tokens_;
  RateClock::time_point at_{};
  bool started_ = false;
};

// One event of a kind per interval: the first passes, later ones within the
// interval are counted, and the next one after it passes with that count.
class OncePerInterval {
 public:
  explicit OncePerInterval(RateClock::duration interval) : interval_(interval) {}

  // Absent: counted, stay silent. Else the number of events held back
  // since the last one that passed.
  std::optional<std::uint64_t> pass(RateClock::time_point now = RateClock::now()) {
    if (started_ && now - last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    started_ = true;
    last_ = now;
    const auto held = held_;
    held_ = 0;
    return held;
  }
  std::uint64_t held() const { return held_; }

 private:
  RateClock::duration interval_;
  RateClock::time_point last_{};
  bool started_ = false;
  std::uint64_t held_ = 0;
};

}  // namespace common
