#pragma once
// The device search: UDP discovery probes to the mode's ports (known
// address, broadcasts, the /24 sweep), the known-address TCP check, the reply
// window and the mDNS browse for WebDAV peers, merged into one list.
#include "discovery/remote_device.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace discovery {

// The probe ports of a mode, in order (a port may appear twice).
std::vector<std::uint16_t> search_ports(std::string_view mode);

struct ProbeTally {
  std::size_t sent = 0;
  std::size_t failed = 0;  // refused for that address (no route, prohibited, ...)
  std::size_t unsent = 0;  // no room in the send buffer before the deadline
};

// Sends the discovery probe to each target in order without ever blocking:
// when the send buffer is full the sender waits for room, but not past
// `until`; after that a datagram without room is counted as unsent.
boost::asio::awaitable<ProbeTally> send_probes(boost::asio::ip::udp::socket& sock,
                                               std::span<const boost::asio::ip::udp::endpoint> targets,
                                               std::chrono::steady_clock::time_point until);

// Fails only when the socket cannot be bound or set to broadcast.
boost::asio::awaitable<std::expected<std::vector<RemoteDevice>, std::string>> run_device_search(
    std::optional<std::string> mode, std::optional<std::string> known_ip);

}  // namespace discovery
