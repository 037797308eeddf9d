#include "rtsp/port_owner.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace publisher::legacy_rtsp {

namespace fs = std::filesystem;

namespace {

// A process may end while its files are read, and that read fails (ESRCH):
// the stream's own reads report it as a failed stream, where reading its
// buffer directly would throw.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace

namespace detail {

std::vector<std::uint64_t> listening_inodes(const std::string& text, std::uint16_t port) {
  std::vector<std::uint64_t> out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream f(line);
    std::string sl, local, remote, st, queues, timers, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> queues >> timers >> retr >> uid >> timeout >> inode)) continue;
    if (st != "0A") continue;  // TCP_LISTEN
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned p = 0;
    const char* b = local.data() + colon + 1;
    const char* e = local.data() + local.size();
    if (auto [ptr, ec] = std::from_chars(b, e, p, 16); ec != std::errc() || ptr != e || p != port) continue;
    std::uint64_t n = 0;
    if (auto [ptr, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), n);
        ec == std::errc() && ptr == inode.data() + inode.size() && n != 0)
      out.push_back(n);
  }
  return out;
}

}  // namespace detail

std::optional<PortHolder> tcp_listener_on(std::uint16_t port) {
  std::vector<std::uint64_t> inodes = detail::listening_inodes(read_file("/proc/net/tcp"), port);
  for (auto i : detail::listening_inodes(read_file("/proc/net/tcp6"), port)) inodes.push_back(i);
  if (inodes.empty()) return std::nullopt;
  std::vector<std::string> wanted;
  for (auto i : inodes) wanted.push_back("socket:[" + std::to_string(i) + "]");

  PortHolder holder;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    pid_t pid = 0;
    if (auto [ptr, e] = std::from_chars(name.data(), name.data() + name.size(), pid);
        e != std::errc() || ptr != name.data() + name.size())
      continue;
    std::error_code fd_ec;
    for (auto fd = fs::directory_iterator(it->path() / "fd", fd_ec); !fd_ec && fd != fs::directory_iterator();
         fd.increment(fd_ec)) {
      std::error_code link_ec;
      const auto target = fs::read_symlink(fd->path(), link_ec);
      if (link_ec || std::find(wanted.begin(), wanted.end(), target.string()) == wanted.end()) continue;
      if (holder.pids.empty()) {
        holder.name = read_file(it->path() / "comm");
        while (!holder.name.empty() && (holder.name.back() == '\n' || holder.name.back() == '\r'))
          holder.name.pop_back();
      }
      holder.pids.push_back(pid);
      break;
    }
  }
  return holder;
}

std::string describe(const PortHolder& h) {
  if (h.pids.empty()) return "a process this user cannot see";
  std::string s = (h.name.empty() ? std::string("a process") : h.name) + " (pid " + std::to_string(h.pids.front());
  for (std::size_t i = 1; i < h.pids.size(); ++i) s += ", " + std::to_string(h.pids[i]);
  return s + ")";
}

std::string port_taken_message(std::uint16_t port, const char* what, const PortHolder& holder) {
  return "TCP port " + std::to_string(port) + " for " + what + " is already in use by " + describe(holder);
}

}  // namespace publisher::legacy_rtsp
