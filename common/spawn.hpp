#pragma once
// Starting outside programs by argv, never through a shell: the entry points
// for callers without the async runtime. Every child goes through
// common/process.hpp, so none inherits a descriptor above 2.
#include <expected>
#include <string>
#include <vector>

namespace common {

// "No such file or directory (os error 2)": the system's text for an error
// number followed by the number.
std::string os_error(int errnum);

// Starts argv[0] (looked up on PATH) with standard input /dev/null and the
// process's standard output and error, and does not wait for it; the child is
// reaped in the background, and it may outlive us (what it opens is the
// user's). The error is the system error of starting it.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv);

}  // namespace common
