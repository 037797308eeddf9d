#include "common/spawn.hpp"

#include "common/process.hpp"

#include <cstring>

namespace common {

std::string os_error(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(os_error(EINVAL));
  // What it opens (a viewer, a browser) is the user's, and stays when we go.
  auto child = process::Child::spawn(
      argv, {.out = process::Stdio::Inherit, .err = process::Stdio::Inherit, .in = process::Stdio::Discard, .cwd = {},
             .end_with_parent = false});
  if (!child) return std::unexpected(child.error());
  // Nobody waits for the program's answer: the dropped handle collects its exit.
  return {};
}

}  // namespace common
