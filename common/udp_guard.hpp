#pragma once
// Who a UDP responder on the LAN may answer. A reply to a forged source
// would go to a victim elsewhere, larger than the probe that caused it; so a
// responder answers only this host (loopback, its own addresses) and sources
// on a subnet of the interface the datagram came in on, and each source at a
// bounded rate. The receive that tells the interface lives here too.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace common::udp {

using Ipv4 = std::array<std::uint8_t, 4>;

// One IPv4 address of an interface, with its prefix length.
struct InterfaceNet {
  int index = 0;
  Ipv4 address{};
  int prefix = 32;
};

// The system's interface addresses (getifaddrs).
std::vector<InterfaceNet> interface_nets();

// Loopback, one of our own addresses, or on a subnet of interface `index`.
bool local_source(const Ipv4& from, int index, std::span<const InterfaceNet> nets);

// Replies per source: a burst of `burst`, then `per_second`; and, beside
// that, to all LAN sources together: a burst of `total_burst`, then
// `total_per_second`, so that queries forged from many on-link addresses
// still get a bounded number of replies in all. This host's own queries
// (loopback, its addresses) are not counted in the total. A LAN asks us a few
// times a second at most (a browse, a TV's search); twenty a second leaves a
// wide margin.
class SourceGuard {
 public:
  explicit SourceGuard(double per_second = 5, double burst = 20, double total_per_second = 20,
                       double total_burst = 40)
      : rate_(per_second), burst_(burst), total_rate_(total_per_second), total_burst_(total_burst),
        total_{total_burst, {}} {}
  // True when `from` (arrived on interface `index`) may get a reply now.
  bool allow(const Ipv4& from, int index, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The same for a given list of interface addresses (tests).
  bool allow(const Ipv4& from, int index, std::span<const InterfaceNet> nets,
             std::chrono::steady_clock::time_point now);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  double rate_, burst_, total_rate_, total_burst_;
  std::mutex m_;
  std::map<Ipv4, Bucket> buckets_;
  Bucket total_;
  bool total_started_ = false;
  std::vector<InterfaceNet> nets_;
  std::chrono::steady_clock::time_point nets_at_{};
};

// Asks for the receiving interface with every datagram (IP_PKTINFO).
bool enable_arrival_info(int fd);

struct Arrival {
  Ipv4 from{};
  std::uint16_t port = 0;
  int index = 0;       // receiving interface; 0 when the system did not say
  std::size_t size = 0;
  bool truncated = false;  // larger than the buffer; cut to it
};
// One datagram without waiting; absent with errno set when none is there (or
// on an error).
std::optional<Arrival> receive(int fd, std::span<std::uint8_t> buffer);

}  // namespace common::udp
