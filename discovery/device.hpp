#pragma once
// Questions about a TV by its address: is it reachable, and how good is our
// link towards it (the cast network assessment).
#include "common/json.hpp"
#include "discovery/adapters.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <utility>

namespace discovery {

// Trimmed; empty answers false without a ping. A host name is looked up and
// its first IPv4 address pinged; anything that is neither an IPv4 address nor
// a valid host name answers false without starting the tool, so no text from
// the page ever reaches ping's command line as an option.
// `ping_program` is the tool; tests point it elsewhere.
boost::asio::awaitable<std::expected<bool, std::string>> host_reachable(std::string ip,
                                                                              std::string ping_program = "ping");

// Letters, digits and hyphens in dot-separated labels of 1 to 63 bytes, no
// label starting with "-", at most 253 bytes, and not all digits at the end
// (that is a malformed address).
bool valid_host_name(std::string_view host);
// The text itself for a dotted IPv4 address; else, for a valid host name,
// its first IPv4 address from the system's resolver (blocking).
std::optional<std::string> resolve_ipv4(const std::string& host);

struct CastNetworkAssessment {
  std::string adapter_type;
  std::string adapter_name;
  std::string local_ip;
  std::string network_tier;
  std::optional<std::uint8_t> signal_percent;
  std::optional<std::string> wifi_band;
  std::optional<std::int64_t> tv_infra_freq;
  std::string reason;

  bool operator==(const CastNetworkAssessment&) const = default;
};
common::json::OrderedJson to_json(const CastNetworkAssessment& a);

// Absent for anything but "wifi"; else from the Wi-Fi report's RSSI.
std::optional<std::uint8_t> get_wifi_signal_percent(const NetworkAdapter& adapter);

// (tier, reason) of an adapter with its signal.
std::pair<std::string, std::string> build_network_tier(const NetworkAdapter& adapter,
                                                       std::optional<std::uint8_t> percent);

// "infraFreq" of a capability answer body; absent unless a JSON object with a
// signed 64-bit integer there.
std::optional<std::int64_t> infra_freq_of(std::string_view body);

// GET http://<target>:<port>/api/v1/p2p_capabilities on 27181, then 27180,
// each bounded by `timeout`. A target that is not an IPv4 address or a plain
// host name makes no request.
boost::asio::awaitable<std::optional<std::int64_t>> query_tv_infra_freq(
    std::string target, std::chrono::milliseconds timeout = std::chrono::milliseconds(800),
    std::pair<std::uint16_t, std::uint16_t> ports = {27181, 27180});

// Steps 4-6 of the assessment over a sorted adapter list.
CastNetworkAssessment build_assessment(const std::string& primary_ip, const std::vector<NetworkAdapter>& sorted,
                                       const std::optional<std::string>& target, std::optional<std::int64_t> freq,
                                       const std::function<std::optional<std::uint8_t>(const NetworkAdapter&)>& signal);

boost::asio::awaitable<std::expected<CastNetworkAssessment, std::string>> assess_cast_network_record(
    std::optional<std::string> target);

}  // namespace discovery
