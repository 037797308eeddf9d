// A stand-in for a program the application starts (installed as "xdg-open"
// on PATH by the descriptor test): appends one line to $QV_FD_REPORT naming
// its first argument and every descriptor it was started with, as
// "<argument>: 0=/dev/null 1=pipe:[123] 2=...".
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  std::string line = std::string(argc > 1 ? argv[1] : "") + ":";
  // Looked at before anything here opens a descriptor of its own.
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0) continue;
    char target[512] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    line += " " + std::to_string(fd) + "=" + (n > 0 ? std::string(target, std::size_t(n)) : "?");
  }
  line += "\n";
  const char* report = std::getenv("QV_FD_REPORT");
  if (!report) return 2;
  const int out = ::open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (out < 0) return 3;
  const bool ok = ::write(out, line.data(), line.size()) == ssize_t(line.size());
  ::close(out);
  return ok ? 0 : 4;
}
