#pragma once
// Every log line while it lives, as "LEVEL target message".
#include "common/log.hpp"
#include "tests/support/time_factor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class LogCapture {
 public:
  LogCapture() {
    common::logging::set_sink([this](common::logging::Level lv, std::string_view target, std::string_view msg) {
      std::lock_guard l(m_);
      lines_.push_back(std::string(common::logging::level_name(lv)) + " " + std::string(target) + " " +
                       std::string(msg));
      added_.notify_all();
    });
  }
  ~LogCapture() { common::logging::set_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  std::size_t count(std::string_view part) {
    std::lock_guard l(m_);
    return count_locked(part);
  }
  // Waits until `n` lines contain `part`, at most `limit` (scaled for slow builds).
  bool wait_for(std::string_view part, std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(m_);
    return added_.wait_for(l, test_support::scaled(limit), [&] { return count_locked(part) >= n; });
  }
  // The first line containing `part`, or empty.
  std::string find(std::string_view part) {
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) return l;
    return {};
  }
  void clear() {
    std::lock_guard l(m_);
    lines_.clear();
  }

 private:
  std::size_t count_locked(std::string_view part) const {
    std::size_t n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  std::mutex m_;
  std::condition_variable added_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
