#pragma once
// This desktop's own network: the adapter list, the adapter order and the
// adapter facing a target, the primary local address and the one facing a
// target. The readers of the tool outputs are pure so their fixtures can pin
// them down; the system lookups sit behind small functions.
#include "common/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace discovery {

inline constexpr std::string_view kDeviceTarget = "quorvane_desktop::device";

struct NetworkAdapter {
  std::string id;
  std::string name;
  std::string type;  // "ethernet", "wifi" or "virtual"
  std::string ip;
  std::string mac;
  std::string status = "connected";  // "disconnected" while its link is down
  std::optional<std::string> speed;
  std::optional<std::string> wifi_band;
  std::optional<std::string> wifi_ssid;

  bool operator==(const NetworkAdapter&) const = default;
};

common::json::OrderedJson to_json(const NetworkAdapter& adapter);
common::json::OrderedJson to_json(const std::vector<NetworkAdapter>& adapters);

// Interface name -> (type word, hardware-port name).
using InterfaceMap = std::unordered_map<std::string, std::pair<std::string, std::string>>;

// Reads the hardware-port listing ("Hardware Port: Wi-Fi" / "Device: en0").
InterfaceMap parse_interface_map(std::string_view listing);
// The listing of the platform's stand-in, read; empty when it cannot be made.
InterfaceMap get_macos_interface_map();

// The SSID of a Wi-Fi status report: the first "SSID:" line with a value.
std::optional<std::string> parse_wifi_ssid(std::string_view report);
// The interface name is not used: the report is about the current Wi-Fi interface.
std::optional<std::string> get_wifi_ssid(const std::string& interface_name);

// The first "agrCtlRSSI:" line holding a 32-bit integer.
std::optional<std::int32_t> parse_rssi(std::string_view report);
// (r * 100 + 9000) / 60, truncated, limited to 0..100.
std::uint8_t rssi_to_percent(std::int32_t rssi);

// One entry of the system's interface-address list.
struct InterfaceAddress {
  std::string name;
  std::optional<std::array<std::uint8_t, 4>> ipv4;  // absent: another family
  // Up and running (a carrier): an address kept on a link that is down, such
  // as an unplugged cable's, is no connection.
  bool link_up = true;
};

using MacOf = std::function<std::optional<std::string>(const std::string& interface_name)>;
using SsidOf = std::function<std::optional<std::string>(const std::string& interface_name)>;

// The records for an address list, in its order.
std::vector<NetworkAdapter> build_adapters(const std::vector<InterfaceAddress>& addresses, const InterfaceMap& map,
                                           const MacOf& mac_of, const SsidOf& ssid_of);

// getifaddrs, the stand-in's hardware ports, sysfs MACs, the Wi-Fi report.
// Blocks its caller while the tools run.
std::expected<std::vector<NetworkAdapter>, std::string> list_network_adapters();

// Wired first, then Wi-Fi, then the rest; stable.
void sort_adapters(std::vector<NetworkAdapter>& adapters);

// The text up to its first ":" (a port stripped).
std::string_view address_part(std::string_view text);
// Strict dotted decimal: four numbers 0-255, no leading zeros, nothing else.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
// Parses the address part and rules out 0.0.0.0, 127/8, 169.254/16, 198.18/16.
bool is_usable_ipv4(std::string_view text);

std::optional<NetworkAdapter> select_adapter_for_target(const std::vector<NetworkAdapter>& adapters,
                                                        std::optional<std::string_view> target);

// The address the system would use towards the internet (a UDP connect to
// 8.8.8.8:80; nothing is sent). Error: the system's text.
std::expected<std::string, std::string> local_ip();

// Outcome of a route probe towards a target.
struct RouteProbe {
  enum class Kind { BindFailed, NoAddress, Address } kind = Kind::NoAddress;
  std::string text;  // BindFailed: the error; Address: the local IPv4 address
};
RouteProbe probe_route(const std::array<std::uint8_t, 4>& target, std::uint16_t port);

struct LocalIpSources {
  std::function<RouteProbe(const std::array<std::uint8_t, 4>&)> probe;
  std::function<std::expected<std::string, std::string>()> primary;
  std::function<std::expected<std::vector<NetworkAdapter>, std::string>()> adapters;
};
// The local address facing a target: the route probe, else the adapter
// choice, else the primary address.
std::expected<std::string, std::string> local_ip_for_target(const std::optional<std::string>& target,
                                                            const LocalIpSources& sources);
LocalIpSources system_local_ip_sources();

}  // namespace discovery
