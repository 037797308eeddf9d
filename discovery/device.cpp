#include "discovery/device.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "discovery/blocking.hpp"
#include "platform/network_tools.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace discovery {

using common::json::or_null;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

// A capability answer is a small JSON object; more is not read.
constexpr std::size_t kCapabilityBodyLimit = 64 * 1024;

asio::awaitable<std::optional<std::string>> http_get_body(const std::string& host, std::uint16_t port,
                                                          std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  beast::error_code ec;
  beast::tcp_stream stream(ex);
  // One deadline for the whole request, as a client-wide request time-out.
  stream.expires_after(timeout);
  std::vector<tcp::endpoint> endpoints;
  if (auto ip = parse_ipv4(host)) {
    endpoints.emplace_back(asio::ip::address_v4(*ip), port);
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(tcp::v4(), host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/v1/p2p_capabilities", 11};
  req.set(bhttp::field::host, fmt::format("{}:{}", host, port));
  req.set(bhttp::field::accept, "*/*");
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kCapabilityBodyLimit);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return parser.release().body();
}

}  // namespace

bool valid_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  bool numeric = true;  // of the last label
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      if (label == 0 || label > 63) return false;
      label = 0;
      continue;
    }
    const char c = host[i];
    if (label == 0) numeric = true;
    if (c == '-' && label == 0) return false;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (!std::isdigit(static_cast<unsigned char>(c))) numeric = false;
    ++label;
  }
  // "999.1.1.1" is a malformed address, not a name to look up.
  return !numeric;
}

std::optional<std::string> resolve_ipv4(const std::string& host) {
  if (parse_ipv4(host)) return host;
  if (!valid_host_name(host)) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  std::optional<std::string> ip;
  for (auto* a = found; a && !ip; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text)) ip = text;
  }
  ::freeaddrinfo(found);
  return ip;
}

asio::awaitable<std::expected<bool, std::string>> host_reachable(std::string ip, std::string ping_program) {
  using common::logging::info;
  const std::string address(common::utf8::trim(ip));
  if (address.empty()) co_return false;
  info(kDeviceTarget, "[Backend] Checking host reachability for " + address);
  bool reachable = false;
  if (parse_ipv4(address) || valid_host_name(address)) {
    // GCC 12 destroys temporaries of a co_await expression twice: the job is
    // started outside of it. The name is looked up there too; the tool only
    // ever gets an address.
    auto ping = [address, ping_program] {
      const auto ip = resolve_ipv4(address);
      if (!ip) {
        common::logging::info(kDeviceTarget, "[Backend] No IPv4 address found for " + address);
        return false;
      }
      auto run = platform::run_tool({ping_program, "-c", "1", "-W", "1", *ip});
      if (!run.result) {
        common::logging::error(kDeviceTarget,
                               "[Backend] Failed to execute ping for " + address + ": " + run.error);
        return false;
      }
      return run.result->success;
    };
    auto pending = run_blocking(std::move(ping));
    auto job = co_await std::move(pending);
    if (!job) co_return std::unexpected(job.error());
    reachable = *job;
  }
  info(kDeviceTarget, fmt::format("[Backend] Host {} reachable: {}", address, reachable));
  co_return reachable;
}

common::json::OrderedJson to_json(const CastNetworkAssessment& a) {
  using J = common::json::OrderedJson;
  J j;
  j["adapter_type"] = a.adapter_type;
  j["adapter_name"] = a.adapter_name;
  j["local_ip"] = a.local_ip;
  j["network_tier"] = a.network_tier;
  j["signal_percent"] = or_null(a.signal_percent);
  j["wifi_band"] = or_null(a.wifi_band);
  j["tv_infra_freq"] = or_null(a.tv_infra_freq);
  j["reason"] = a.reason;
  return j;
}

std::optional<std::uint8_t> get_wifi_signal_percent(const NetworkAdapter& adapter) {
  if (adapter.type != "wifi") return std::nullopt;
  auto report = platform::wifi_link_report();
  if (!report) return std::nullopt;
  auto rssi = parse_rssi(common::utf8::lossy(*report));
  if (!rssi) return std::nullopt;
  return rssi_to_percent(*rssi);
}

std::pair<std::string, std::string> build_network_tier(const NetworkAdapter& a, std::optional<std::uint8_t> percent) {
  if (a.type == "ethernet") return {"strong", "当前出口为有线网络 " + a.name};
  if (a.type == "virtual") return {"medium", "当前出口为虚拟网卡 " + a.name + "，按中档处理"};
  if (a.type == "wifi") {
    if (!percent) return {"medium", "当前出口为 Wi-Fi " + a.name + "，未获取到信号强度，按中档处理"};
    const std::string tier = *percent >= 80 ? "strong" : *percent >= 55 ? "medium" : "weak";
    return {tier, fmt::format("当前出口为 Wi-Fi {}，信号约 {}%", a.name, *percent)};
  }
  return {"medium", "当前出口为 " + a.name + "，按中档处理"};
}

asio::awaitable<std::optional<std::int64_t>> query_tv_infra_freq(std::string target, std::chrono::milliseconds timeout,
                                                                 std::pair<std::uint16_t, std::uint16_t> ports) {
  // The address goes into a URL: only an address or a plain host name, so a
  // page cannot steer the request to another path or host.
  if (!parse_ipv4(target) && !valid_host_name(target)) co_return std::nullopt;
  for (std::uint16_t port : {ports.first, ports.second}) {
    auto body = co_await http_get_body(target, port, timeout);
    if (!body) continue;
    if (auto freq = infra_freq_of(*body)) co_return freq;
  }
  co_return std::nullopt;
}

CastNetworkAssessment build_assessment(const std::string& primary_ip, const std::vector<NetworkAdapter>& sorted,
                                       const std::optional<std::string>& target, std::optional<std::int64_t> freq,
                                       const std::function<std::optional<std::uint8_t>(const NetworkAdapter&)>& signal) {
  std::optional<std::string_view> t;
  if (target) t = *target;
  auto chosen = select_adapter_for_target(sorted, t);
  CastNetworkAssessment a;
  a.tv_infra_freq = freq;
  if (!chosen) {
    a.adapter_type = "unknown";
    a.adapter_name = "unknown";
    a.local_ip = primary_ip;
    a.network_tier = "medium";
    a.reason = "未识别到明确的出口网卡，按中档处理";
    return a;
  }
  a.signal_percent = signal(*chosen);
  auto [tier, reason] = build_network_tier(*chosen, a.signal_percent);
  a.adapter_type = chosen->type;
  a.adapter_name = chosen->name;
  a.local_ip = chosen->ip;
  a.network_tier = tier;
  a.reason = reason;
  return a;
}

asio::awaitable<std::expected<CastNetworkAssessment, std::string>> assess_cast_network_record(
    std::optional<std::string> target) {
  auto primary = local_ip();
  if (!primary) co_return std::unexpected(primary.error());
  auto listed = co_await run_blocking([] { return list_network_adapters(); });
  std::vector<NetworkAdapter> adapters;
  if (listed && *listed) adapters = std::move(**listed);
  sort_adapters(adapters);
  std::optional<std::int64_t> freq;
  if (target) freq = co_await query_tv_infra_freq(*target);
  // The Wi-Fi tool runs off the runtime's workers.
  std::optional<NetworkAdapter> chosen;
  {
    std::optional<std::string_view> t;
    if (target) t = *target;
    chosen = select_adapter_for_target(adapters, t);
  }
  std::optional<std::uint8_t> percent;
  if (chosen) {
    auto pending = run_blocking([a = *chosen] { return get_wifi_signal_percent(a); });
    auto measured = co_await std::move(pending);
    if (measured) percent = *measured;
  }
  co_return build_assessment(*primary, adapters, target, freq, [percent](const NetworkAdapter&) { return percent; });
}

}  // namespace discovery
