#pragma once
// The runtime's blocking jobs: common/blocking.hpp, under the names this
// library's callers use.
#include "common/blocking.hpp"

namespace discovery {

using common::BlockingResult;
using common::run_blocking;

}  // namespace discovery
