#pragma once
// The device search: UDP discovery probes to the mode's ports (known
// address, broadcasts, the /24 sweep), the known-address TCP check, the reply
// window and the mDNS browse for WebDAV peers, merged into one list.
#include "discovery/remote_device.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace discovery {

// The probe ports of a mode, in order (a port may appear twice).
std::vector<std::uint16_t> search_ports(std::string_view mode);

// Fails only when the socket cannot be bound or set to broadcast.
boost::asio::awaitable<std::expected<std::vector<RemoteDevice>, std::string>> run_device_search(
    std::optional<std::string> mode, std::optional<std::string> known_ip);

}  // namespace discovery
