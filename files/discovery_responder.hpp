#pragma once
// The UDP discovery responders of the two WebDAV servers: a probe is any
// datagram holding "type":1, the reply names the server, and the local
// service address is what both servers publish.
#include "files/discovery_probe.hpp"
#include "files/http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace files {

inline constexpr std::uint16_t kMediaDiscoveryPort = 8296;
inline constexpr std::uint16_t kTransferDiscoveryPort = 8297;
inline constexpr std::size_t kDiscoveryBuffer = 1024;


// A plain UDP socket on 0.0.0.0:port, without reuse options, so a second
// bind of the same port fails while it is open.
std::expected<boost::asio::ip::udp::socket, std::string> bind_discovery_socket(boost::asio::io_context& io,
                                                                               std::uint16_t port,
                                                                               const std::string& address = "0.0.0.0");

// Runs the responder until the stop signal (or, for the file-transfer
// server, a receive error); on_end runs once after its socket is closed.
void spawn_discovery_responder(boost::asio::ip::udp::socket socket, StopReceiver stop, std::string name,
                               std::string platform, ServerKind kind, std::uint16_t webdav_port,
                               std::function<void()> on_end = {});

// The system host name as text, or nothing when it cannot be read.
std::optional<std::string> system_host_name();

// The first non-loopback IPv4 address of the interface list, else "127.0.0.1".
std::string resolve_local_service_ip();

}  // namespace files
