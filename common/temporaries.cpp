#include "common/temporaries.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool all_hex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::optional<pid_t> pid_of(std::string_view text) {
  if (!all_digits(text)) return std::nullopt;
  pid_t pid = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || p != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// "<pid>-<tail>" where tail passes `ok`: the pid.
template <class Ok>
std::optional<pid_t> pid_dash(std::string_view s, Ok ok) {
  const auto dash = s.find('-');
  if (dash == std::string_view::npos || !ok(s.substr(dash + 1))) return std::nullopt;
  return pid_of(s.substr(0, dash));
}

}  // namespace

std::optional<pid_t> temporary_owner(std::string_view name) {
  if (!name.starts_with('.') || name.size() < 2) return std::nullopt;
  if (name.ends_with(".part")) {
    for (std::string_view prefix : {".qv-upload-", ".qv-copy-"}) {
      if (!name.starts_with(prefix)) continue;
      const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - 5);
      return pid_dash(middle, all_hex);
    }
  }
  if (name.ends_with(".qvdownload")) return pid_dash(name.substr(1, name.size() - 1 - 11), all_digits);
  if (name.starts_with(".qv-")) {
    // ".qv-<pid>-<hex>-<name>": the target's name may hold anything.
    const auto rest = name.substr(4);
    const auto first = rest.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = rest.find('-', first + 1);
    if (second == std::string_view::npos || second + 1 == rest.size()) return std::nullopt;
    if (!all_hex(rest.substr(first + 1, second - first - 1))) return std::nullopt;
    if (auto pid = pid_of(rest.substr(0, first))) return pid;
  }
  const auto mark = name.rfind(".tmp-");
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  return pid_dash(name.substr(mark + 5), all_hex);
}

bool is_dead_temporary(std::string_view name) {
  const auto owner = temporary_owner(name);
  return owner && *owner != ::getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH;
}

std::size_t remove_dead_temporaries(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> dead;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] == '.' && is_dead_temporary(e->d_name)) dead.emplace_back(e->d_name);
  std::size_t removed = 0;
  for (const auto& name : dead) {
    struct stat st{};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::unlinkat(fd, name.c_str(), 0) == 0)
      ++removed;
  }
  ::closedir(d);  // closes fd
  return removed;
}

}  // namespace common
