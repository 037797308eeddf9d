#pragma once
// The LAN scan for ADB hosts: every host of the /24 around each of this
// machine's IPv4 addresses, tried with a TCP connection to port 5555.
#include "common/outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

namespace console::scanner {

struct ScannedDevice {
  std::string ip;
  std::uint16_t port = 5555;
};

nlohmann::ordered_json to_json(const std::vector<ScannedDevice>& found);

struct ScanOptions {
  std::uint16_t port = 5555;
  std::chrono::milliseconds limit{200};  // per connection attempt
  std::size_t max_in_flight = 64;        // connection attempts at once
};

// The machine's IPv4 addresses outside 127/8, from getifaddrs, whether the
// interface is up or not.
std::expected<std::set<std::string>, std::string> own_ipv4_addresses();

// Sweeps the /24 of every own address, skipping the own addresses, and
// returns the hosts that accepted, in the order they did.
boost::asio::awaitable<std::vector<ScannedDevice>> scan_subnets(std::set<std::string> own, ScanOptions options);

// The command: fails with "No active IPv4 network interfaces found" when
// there is nothing to sweep.
boost::asio::awaitable<common::Outcome> scan_local_network(ScanOptions options = {});

}  // namespace console::scanner
