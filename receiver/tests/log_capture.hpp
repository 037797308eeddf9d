#pragma once
#include "tests/support/log_capture.hpp"

namespace receiver::testing {
using test_support::LogCapture;
}  // namespace receiver::testing
