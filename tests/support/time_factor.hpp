#pragma once
// The factor on the tests' time limits: QV_TEST_TIME_FACTOR, which the
// sanitizer builds set (their code runs several times slower), else 1.
#include <chrono>
#include <cstdlib>
#include <thread>

namespace test_support {

inline int time_factor() {
  const char* v = std::getenv("QV_TEST_TIME_FACTOR");
  const int f = v ? std::atoi(v) : 1;
  return f > 0 ? f : 1;
}

// A time limit of the test, scaled for a slow build.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * time_factor();
}

// Polls `done` every 10 ms until it holds or the scaled `limit` passed; its last answer.
template <class Done, class Rep, class Period>
bool eventually(Done&& done, std::chrono::duration<Rep, Period> limit) {
  const auto until = std::chrono::steady_clock::now() + scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test_support
