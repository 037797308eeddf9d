#pragma once
// The test program's own children that are still processes, read from /proc
// (a zombie not yet reaped has ended and is not counted).
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// `except`: a command name ("Xvfb") whose processes are not counted.
inline std::vector<pid_t> live_children(std::string_view except = {}) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  const std::string skipped = "(" + std::string(except) + ")";
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;  // getline: the read of a process that is just ending fails, it does not throw
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid != self || state == 'Z') continue;
    if (!except.empty() && stat.find(skipped) != std::string::npos) continue;
    out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace test_support
