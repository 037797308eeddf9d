#pragma once
// Who holds a listening TCP port on this machine, read from /proc: a start
// that finds its media server's port taken names the process in its error.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace publisher::legacy_rtsp {

struct PortHolder {
  std::vector<pid_t> pids;  // empty when no visible process has the socket open
  std::string name;         // the first pid's command name
};

// The listening sockets on the port (IPv4 and IPv6) in this network
// namespace; nothing when no socket listens there.
std::optional<PortHolder> tcp_listener_on(std::uint16_t port);

// "MediaServer (pid 1234)", or "a process this user cannot see".
std::string describe(const PortHolder& holder);

// "TCP port 8554 for RTSP is already in use by MediaServer (pid 1234)".
std::string port_taken_message(std::uint16_t port, const char* what, const PortHolder& holder);

namespace detail {
// The inodes of sockets in state LISTEN on the port, from the text of
// /proc/net/tcp or /proc/net/tcp6.
std::vector<std::uint64_t> listening_inodes(const std::string& proc_net_tcp, std::uint16_t port);
}  // namespace detail

}  // namespace publisher::legacy_rtsp
