#pragma once
// The lowest level the installed sink keeps, for callers whose message costs
// work to build: they ask first and skip the work when it would be dropped.
#include "common/log.hpp"

namespace common::logging {

// Records below `lowest` are dropped before they reach the sink. set_sink()
// resets it to Trace (keep all): call this after it.
void set_lowest_level(Level lowest);

bool enabled(Level level);

}  // namespace common::logging
