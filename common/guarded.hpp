#pragma once
// Boundaries of threads and sessions of ours: an exception that escapes one
// is recorded as a panic (common/panic.hpp) instead of ending the process.
#include "common/panic.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace common::panic {

// The text of the exception being handled (call inside a catch).
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the body of a thread of ours; an exception escaping it is recorded
// instead of ending the process through std::terminate. False when it threw.
template <class Body>
bool run_guarded(std::string_view what, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    const std::string message = std::string(what) + " failed: " + current_exception_text();
    if (!report(message)) std::fprintf(stderr, "%s\n", message.c_str());
    return false;
  }
}

}  // namespace common::panic
