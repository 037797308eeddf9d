#include "discovery/adapters.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/utf8.hpp"
#include "platform/network_tools.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace discovery {

using common::json::or_null;

namespace {

using common::logging::warn;

// Lines split at "\n", with a "\r" before the "\n" dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

int rank(const NetworkAdapter& a) {
  if (a.type == "ethernet") return 0;
  if (a.type == "wifi") return 1;
  return 2;
}

bool is_private(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

std::optional<std::array<std::uint8_t, 4>> usable(std::string_view text) {
  auto a = parse_ipv4(address_part(text));
  if (!a) return std::nullopt;
  const auto& v = *a;
  if ((v[0] | v[1] | v[2] | v[3]) == 0 || v[0] == 127 || (v[0] == 169 && v[1] == 254) || (v[0] == 198 && v[1] == 18))
    return std::nullopt;
  return a;
}

// A UDP socket connected to the address: the system picks the local address
// by its routing table; a UDP connect puts nothing on the wire.
RouteProbe connect_probe(const std::array<std::uint8_t, 4>& target, std::uint16_t port) {
  RouteProbe probe;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    probe.kind = RouteProbe::Kind::BindFailed;
    probe.text = common::os_error(errno);
    return probe;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    probe.kind = RouteProbe::Kind::BindFailed;
    probe.text = common::os_error(errno);
    ::close(fd);
    return probe;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::copy(target.begin(), target.end(), reinterpret_cast<std::uint8_t*>(&to.sin_addr.s_addr));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    probe.text = common::os_error(errno);
    ::close(fd);
    return probe;
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) {
    probe.text = common::os_error(errno);
    ::close(fd);
    return probe;
  }
  ::close(fd);
  std::array<std::uint8_t, 4> a{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(&local.sin_addr.s_addr), 4, a.begin());
  probe.kind = RouteProbe::Kind::Address;
  probe.text = dotted(a);
  return probe;
}

}  // namespace

common::json::OrderedJson to_json(const NetworkAdapter& a) {
  common::json::OrderedJson j;
  j["id"] = a.id;
  j["name"] = a.name;
  j["type"] = a.type;
  j["ip"] = a.ip;
  j["mac"] = a.mac;
  j["status"] = a.status;
  j["speed"] = or_null(a.speed);
  j["wifi_band"] = or_null(a.wifi_band);
  j["wifi_ssid"] = or_null(a.wifi_ssid);
  return j;
}

common::json::OrderedJson to_json(const std::vector<NetworkAdapter>& adapters) {
  auto arr = common::json::OrderedJson::array();
  for (const auto& a : adapters) arr.push_back(to_json(a));
  return arr;
}

InterfaceMap parse_interface_map(std::string_view listing) {
  InterfaceMap map;
  std::string port;
  for (auto line : split_lines(listing)) {
    if (line.size() >= 14 && line.starts_with("Hardware Port:")) {
      auto at = line.find("Hardware Port: ");
      port = at == std::string_view::npos ? "" : std::string(common::utf8::trim(line.substr(at + 15)));
    } else if (line.size() >= 7 && line.starts_with("Device:")) {
      auto at = line.find("Device: ");
      std::string device = at == std::string_view::npos ? "" : std::string(common::utf8::trim(line.substr(at + 8)));
      if (port.empty()) continue;
      const auto lower = lower_ascii(port);
      std::string type = contains(lower, "wi-fi")                                ? "wifi"
                         : contains(lower, "virtual") || contains(lower, "vbox") ? "virtual"
                                                                                 : "ethernet";
      map[device] = {type, port};
    }
  }
  return map;
}

InterfaceMap get_macos_interface_map() {
  auto listing = platform::hardware_ports_listing();
  if (!listing) return {};
  return parse_interface_map(common::utf8::lossy(*listing));
}

std::optional<std::string> parse_wifi_ssid(std::string_view report) {
  for (auto raw : split_lines(report)) {
    auto line = common::utf8::trim(raw);
    if (line.size() > 4 && line.starts_with("SSID") && line[4] == ':') {
      auto value = common::utf8::trim(line.substr(5));
      if (!value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> get_wifi_ssid(const std::string&) {
  auto report = platform::wifi_link_report();
  if (!report) return std::nullopt;
  return parse_wifi_ssid(common::utf8::lossy(*report));
}

std::optional<std::int32_t> parse_rssi(std::string_view report) {
  for (auto raw : split_lines(report)) {
    auto line = common::utf8::trim(raw);
    if (line.size() < 11 || !line.starts_with("agrCtlRSSI:")) continue;
    auto rest = common::utf8::trim(line.substr(11));
    // One optional sign; from_chars takes "-" but not "+".
    if (!rest.empty() && rest.front() == '+') {
      rest.remove_prefix(1);
      if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) continue;
    }
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec == std::errc() && end == rest.data() + rest.size()) return v;
  }
  return std::nullopt;
}

std::uint8_t rssi_to_percent(std::int32_t rssi) {
  const std::int64_t p = (static_cast<std::int64_t>(rssi) * 100 + 9000) / 60;
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(p, 0, 100));
}

std::vector<NetworkAdapter> build_adapters(const std::vector<InterfaceAddress>& addresses, const InterfaceMap& map,
                                           const MacOf& mac_of, const SsidOf& ssid_of) {
  std::vector<NetworkAdapter> out;
  for (const auto& entry : addresses) {
    if (!entry.ipv4) continue;
    const auto& ip = *entry.ipv4;
    if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254)) continue;
    const auto lower = lower_ascii(entry.name);
    if (contains(lower, "bluetooth") || contains(lower, "蓝牙")) continue;
    NetworkAdapter a;
    a.id = entry.name;
    if (auto it = map.find(entry.name); it != map.end()) {
      a.type = it->second.first;
      a.name = it->second.second + " (" + entry.name + ")";
    } else {
      a.name = entry.name;
      a.type = contains(lower, "bridge") || contains(lower, "utun") || contains(lower, "vbox") ? "virtual" : "ethernet";
    }
    a.ip = dotted(ip);
    if (!entry.link_up) a.status = "disconnected";
    a.mac = mac_of(entry.name).value_or("");
    if (a.type == "wifi") a.wifi_ssid = ssid_of(entry.name);
    out.push_back(std::move(a));
  }
  return out;
}

std::expected<std::vector<NetworkAdapter>, std::string> list_network_adapters() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return std::unexpected(common::os_error(errno));
  std::vector<InterfaceAddress> addresses;
  for (auto* it = head; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name) continue;
    const int family = it->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;  // link-layer entries are not addresses
    InterfaceAddress entry{it->ifa_name, std::nullopt,
                           (it->ifa_flags & IFF_UP) != 0 && (it->ifa_flags & IFF_RUNNING) != 0};
    if (family == AF_INET) {
      std::array<std::uint8_t, 4> a{};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::copy_n(reinterpret_cast<const std::uint8_t*>(&sin->sin_addr.s_addr), 4, a.begin());
      entry.ipv4 = a;
    }
    addresses.push_back(std::move(entry));
  }
  ::freeifaddrs(head);
  return build_adapters(addresses, get_macos_interface_map(), platform::interface_mac, get_wifi_ssid);
}

void sort_adapters(std::vector<NetworkAdapter>& adapters) {
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const NetworkAdapter& a, const NetworkAdapter& b) { return rank(a) < rank(b); });
}

std::string_view address_part(std::string_view text) { return text.substr(0, text.find(':')); }

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 4) ++pos;
    const std::size_t len = pos - start;
    if (len == 0 || len > 3 || (len > 1 && text[start] == '0')) return std::nullopt;
    int v = 0;
    for (std::size_t k = start; k < pos; ++k) v = v * 10 + (text[k] - '0');
    if (v > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(v);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool is_usable_ipv4(std::string_view text) { return usable(text).has_value(); }

std::optional<NetworkAdapter> select_adapter_for_target(const std::vector<NetworkAdapter>& adapters,
                                                        std::optional<std::string_view> target) {
  if (target) {
    if (auto t = parse_ipv4(address_part(*target))) {
      for (const auto& a : adapters) {
        auto ip = usable(a.ip);
        if (ip && (*ip)[0] == (*t)[0] && (*ip)[1] == (*t)[1] && (*ip)[2] == (*t)[2]) return a;
      }
    }
  }
  for (const auto& a : adapters)
    if (auto ip = usable(a.ip); ip && is_private(*ip)) return a;
  for (const auto& a : adapters)
    if (usable(a.ip)) return a;
  return std::nullopt;
}

std::expected<std::string, std::string> local_ip() {
  auto probe = connect_probe({8, 8, 8, 8}, 80);
  if (probe.kind != RouteProbe::Kind::Address) return std::unexpected(probe.text);
  return probe.text;
}

RouteProbe probe_route(const std::array<std::uint8_t, 4>& target, std::uint16_t port) {
  return connect_probe(target, port);
}

std::expected<std::string, std::string> local_ip_for_target(const std::optional<std::string>& target,
                                                            const LocalIpSources& sources) {
  if (target) {
    if (auto t = parse_ipv4(address_part(*target))) {
      auto probe = sources.probe(*t);
      switch (probe.kind) {
        case RouteProbe::Kind::BindFailed:
          warn(kDeviceTarget, "[Network] 路由探测 socket 绑定失败: " + probe.text);
          break;
        case RouteProbe::Kind::NoAddress: break;
        case RouteProbe::Kind::Address:
          if (is_usable_ipv4(probe.text)) return probe.text;
          warn(kDeviceTarget,
               "[Network] 路由探测得到的本机地址 " + probe.text + " 不可用（疑似 VPN/虚拟网卡），回退到网卡枚举");
          break;
      }
    }
  }
  auto primary = sources.primary();
  if (!primary) return std::unexpected(primary.error());
  auto adapters = sources.adapters().value_or(std::vector<NetworkAdapter>{});
  sort_adapters(adapters);
  std::optional<std::string_view> t;
  if (target) t = *target;
  if (auto chosen = select_adapter_for_target(adapters, t)) return chosen->ip;
  if (parse_ipv4(address_part(*primary)) && !is_usable_ipv4(*primary))
    warn(kDeviceTarget, "[Network] 回退本机地址 " + *primary + " 疑似 VPN/fake-IP 虚拟网卡地址，电视端可能无法连接");
  return *primary;
}

LocalIpSources system_local_ip_sources() {
  return {
      [](const std::array<std::uint8_t, 4>& t) { return probe_route(t, 9); },
      [] { return local_ip(); },
      [] { return list_network_adapters(); },
  };
}

}  // namespace discovery
