#include "discovery/device_search.hpp"

#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "common/on_strand.hpp"
#include "discovery/adapters.hpp"
#include "discovery/blocking.hpp"
#include "discovery/device.hpp"
#include "discovery/mdns_responder.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <ifaddrs.h>
#include <netinet/in.h>

#include <set>

namespace discovery {

namespace asio = boost::asio;
using asio::use_awaitable;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLog = "quorvane_desktop::device";
constexpr std::string_view kProbe = R"({"type":1})";

void info(const std::string& m) { common::logging::info(kLog, m); }

using common::debug_text;
using common::escape_controls;

std::string set_text(const std::set<std::string>& s) {
  std::string out = "{";
  for (auto& v : s) out += (out.size() > 1 ? ", \"" : "\"") + v + "\"";
  return out + "}";
}

bool usable(const std::array<std::uint8_t, 4>& a) { return a[0] != 127 && !(a[0] == 169 && a[1] == 254); }

std::string subnet_of(const std::array<std::uint8_t, 4>& a) { return fmt::format("{}.{}.{}", a[0], a[1], a[2]); }

void own_addresses(std::set<std::string>& ips, std::set<std::string>& subnets) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      const auto a = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)).to_bytes();
      if (!usable(a)) continue;
      ips.insert(asio::ip::address_v4(a).to_string());
      subnets.insert(subnet_of(a));
    }
    ::freeifaddrs(list);
  }
  if (!ips.empty()) return;
  auto probe = probe_route({8, 8, 8, 8}, 80);
  std::string ip = probe.kind == RouteProbe::Kind::Address ? probe.text : "127.0.0.1";
  ips.insert(ip);
  if (auto a = parse_ipv4(ip); a && usable(*a)) subnets.insert(subnet_of(*a));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Waits until the socket has room for another datagram; false once `until`
// has passed first.
asio::awaitable<bool> wait_for_room(udp::socket& sock, std::chrono::steady_clock::time_point until) {
  asio::steady_timer t(co_await asio::this_coro::executor, until);
  bool expired = false;
  t.async_wait([&](auto e) {
    if (e) return;
    expired = true;
    sock.cancel();
  });
  boost::system::error_code ec;
  auto wait = sock.async_wait(udp::socket::wait_write, asio::redirect_error(use_awaitable, ec));
  co_await std::move(wait);
  t.cancel();
  co_return !ec && !expired;
}

// One probe; would_block when no room came before `until`.
asio::awaitable<boost::system::error_code> send_probe(udp::socket& sock, udp::endpoint to,
                                                      std::chrono::steady_clock::time_point until) {
  boost::system::error_code ec;
  for (;;) {
    sock.send_to(asio::buffer(kProbe.data(), kProbe.size()), to, 0, ec);
    if (ec != asio::error::would_block || std::chrono::steady_clock::now() >= until) co_return ec;
    auto wait = wait_for_room(sock, until);
    if (!co_await std::move(wait)) co_return asio::error::would_block;
  }
}

asio::awaitable<bool> tcp_reachable(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  tcp::socket sock(ex);
  asio::steady_timer deadline(ex, 500ms);
  bool timed_out = false;
  deadline.async_wait([&](auto ec) {
    if (ec) return;
    timed_out = true;
    resolver.cancel();
    boost::system::error_code ignored;
    sock.close(ignored);
  });
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(use_awaitable, ec));
  if (!ec && !timed_out) {
    for (auto& r : results) {
      if (!r.endpoint().address().is_v4()) continue;
      co_await sock.async_connect(r.endpoint(), asio::redirect_error(use_awaitable, ec));
      if (!ec || timed_out) break;
    }
  }
  deadline.cancel();
  const bool ok = !ec && !timed_out && sock.is_open();
  boost::system::error_code ignored;
  sock.close(ignored);
  co_return ok;
}

}  // namespace

asio::awaitable<ProbeTally> send_probes(udp::socket& sock, std::span<const udp::endpoint> targets,
                                        std::chrono::steady_clock::time_point until) {
  ProbeTally tally;
  boost::system::error_code nb;
  sock.non_blocking(true, nb);
  for (const auto& to : targets) {
    auto sending = send_probe(sock, to, until);
    const auto ec = co_await std::move(sending);
    if (ec == asio::error::would_block) {
      ++tally.unsent;
      until = {};  // out of time: no more waiting, only what fits now
    } else {
      ++(ec ? tally.failed : tally.sent);
    }
  }
  co_return tally;
}

std::vector<std::uint16_t> search_ports(std::string_view mode) {
  if (mode == "casting") return {52358, 52359};
  if (mode == "file_transfer") return {5990, 8296, 8297, 52358, 52359};
  if (mode == "all") return {52358, 52359, 5990, 8296, 8297, 52358, 52359};
  return {};
}

namespace {

asio::awaitable<std::expected<std::vector<RemoteDevice>, std::string>> search(std::optional<std::string> mode_arg,
                                                                              std::optional<std::string> known_ip) {
  info(fmt::format("[Backend] Starting device search (Mode: {}, KnownIP: {})...", debug_text(mode_arg),
                   debug_text(known_ip)));
  const std::string mode = mode_arg.value_or("all");
  const bool wide = mode == "all" || mode == "file_transfer";
  std::set<std::string> locals, subnets;
  own_addresses(locals, subnets);
  info("[Backend] Local IPs identified for search: " + set_text(locals));
  info("[Backend] Local subnets identified for search: " + set_text(subnets));

  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) {
    common::logging::error(kLog, "[Backend] Failed to bind UDP socket: " + ec.message());
    co_return std::unexpected(ec.message());
  }
  sock.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) {
    common::logging::error(kLog, "[Backend] Failed to set broadcast: " + ec.message());
    co_return std::unexpected(ec.message());
  }
  // The whole sweep is sent before any reply is read.
  sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
  // A datagram to an address that nobody answers for stays queued, charged to
  // this socket, until address resolution gives up (about 3 s); a /24 in mode
  // "all" is 1771 of them, so ask for room for all (the system may grant less).
  sock.set_option(asio::socket_base::send_buffer_size(2 << 20), ec);
  // Sends never block the runtime's thread; a full buffer is waited out.
  sock.non_blocking(true, ec);

  const auto ports = search_ports(mode);
  std::vector<RemoteDevice> found;
  // A known host name is looked up once; the probes and the device entry use
  // its IPv4 address, which is what replies come from.
  std::optional<std::string> known_addr;
  if (known_ip) {
    auto lookup = run_blocking([name = *known_ip] { return resolve_ipv4(name); });
    auto resolved = co_await std::move(lookup);
    if (resolved && *resolved) known_addr = **resolved;
    else common::logging::warn(kLog, "[Backend] Known device " + escape_controls(*known_ip) + " has no IPv4 address");
  }
  if (known_addr && wide) {
    info("[Backend] Probing known device TCP: " + *known_ip + ":5990");
    auto checking = tcp_reachable(*known_addr, 5990);
    if (co_await std::move(checking)) {
      info("[Backend] Known device " + *known_ip + " is accessible on 5990");
      found.push_back({"known-" + *known_addr, "Known Device", *known_addr, 5990, "Known", "tv", {}, {}});
    } else {
      common::logging::warn(kLog, "[Backend] Known device " + *known_ip + " TCP 5990 failed");
    }
  }

  // With less room than asked for, probes wait for it until this deadline,
  // which lies past the first 3 s give-up; what finds no room after it is
  // dropped, so a search never hangs on the sweep.
  const auto probing_until = std::chrono::steady_clock::now() + 4s;
  if (known_addr) {
    boost::system::error_code bad;
    const auto addr = asio::ip::make_address_v4(*known_addr, bad);
    for (auto port : ports) {
      info(fmt::format("[Backend] Probing known device UDP: {}:{}", *known_ip, port));
      auto e = bad;
      if (!bad) {
        auto sending = send_probe(sock, udp::endpoint(addr, port), probing_until);
        e = co_await std::move(sending);
      }
      if (e) common::logging::error(kLog, "[Backend] UDP probe failed: " + e.message());
    }
  }

  for (auto port : ports) {
    std::vector<udp::endpoint> to;
    to.emplace_back(asio::ip::address_v4::broadcast(), port);
    for (auto& s : subnets) to.emplace_back(asio::ip::make_address_v4(s + ".255"), port);
    for (const auto& t : to) {
      auto sending = send_probe(sock, t, probing_until);
      co_await std::move(sending);
      co_await pause(10ms);
    }
  }

  std::vector<udp::endpoint> sweep;
  for (auto& s : subnets)
    for (int host = 1; host <= 254; ++host) {
      const auto text = s + "." + std::to_string(host);
      if (locals.contains(text)) continue;
      const auto addr = asio::ip::make_address_v4(text);
      for (auto port : ports) sweep.emplace_back(addr, port);
    }
  auto sweeping = send_probes(sock, sweep, probing_until);
  const auto tally = co_await std::move(sweeping);
  if (tally.unsent)
    common::logging::warn(kLog, fmt::format("[Backend] Subnet sweep: {} of {} probes found no room in the send buffer",
                                            tally.unsent, sweep.size()));

  const auto start = std::chrono::steady_clock::now();
  std::array<char, 1024> buf;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(2s - (std::chrono::steady_clock::now() - start));
    if (left.count() <= 0) left = 1ms;
    asio::steady_timer t(ex, left);
    bool expired = false;
    t.async_wait([&](auto e) {
      if (e) return;
      expired = true;
      sock.cancel();
    });
    udp::endpoint from;
    const std::size_t n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(use_awaitable, ec));
    t.cancel();
    if (ec || expired) break;
    const std::string payload(buf.data(), n);
    info(fmt::format("[Backend] Received UDP from {}:{}: {}", from.address().to_string(), from.port(),
                     escape_controls(payload)));
    auto reply = read_search_result(payload);
    if (!reply || reply->type != 1 || !reply->data || !reply->data->name) continue;
    const auto& d = *reply->data;
    const auto src = from.port();
    std::string type = "other";
    std::uint16_t port = src;
    if (src == 5990) type = "tv";
    else if (src == 8296) type = "pc";
    else if (src == 8297) type = "pc", port = d.webdav_port.value_or(8297);
    else if (src == 52358 || src == 52359) type = "tv", port = wide ? 5990 : src;
    if (d.device_type)
      if (auto t2 = normalize_discovered_device_type(*d.device_type)) type = *t2;
    const auto ip = from.address().to_string();
    if (locals.contains(ip)) {
      info("[Backend] Ignoring local device: " + ip);
      continue;
    }
    info(fmt::format("[Backend] Found device: {} (Type: {}, Port: {})", ip, type, port));
    info(fmt::format("[Backend] Adding/updating device: {} ({})", escape_controls(*d.name), ip));
    RemoteDevice c{d.id, *d.name, ip, port, "Unknown", type, {}, {}};
    if (d.service_role) c.service_role = normalize_service_role(*d.service_role);
    if (d.platform) c.platform = normalize_platform(*d.platform);
    upsert_discovered_device(found, std::move(c), mode);
  }

  if (wide) {
    auto browsed = co_await run_blocking([] {
      std::vector<mdns::ResolvedService> out;
      // The process's responder when one runs: one socket on the port.
      auto r = mdns::process_responder();
      if (!r) return out;
      return (*r)->browse("_webdav._tcp.local.", std::chrono::milliseconds(1500));
    });
    if (browsed) {
      for (auto& svc : *browsed) {
        info("[Backend] mDNS Resolved: " + escape_controls(svc.full_name));
        if (svc.addresses.empty()) continue;
        const auto& ip = svc.addresses.front();
        info(fmt::format("[Backend] mDNS Found: {}:{}", ip, svc.port));
        auto txt = [&](const char* k) -> std::optional<std::string> {
          auto it = svc.txt.find(k);
          return it == svc.txt.end() ? std::nullopt : std::optional(it->second);
        };
        const auto t_type = txt("device_type"), t_role = txt("service_role"), t_platform = txt("platform");
        const auto type = infer_mdns_device_type(svc.port, t_type);
        auto role = t_role ? normalize_service_role(*t_role) : std::nullopt;
        auto platform = t_platform ? normalize_platform(*t_platform) : std::nullopt;
        std::string name = svc.host_name;
        while (!name.empty() && name.back() == '.') name.pop_back();
        if (locals.contains(ip)) {
          info("[Backend] Ignoring local mDNS device: " + ip);
          continue;
        }
        info(fmt::format(
            "[Backend] Found mDNS device: {} (Type: {}, Port: {}, TXT device_type: {}, TXT service_role: {}, TXT "
            "platform: {})",
            ip, type, svc.port, debug_text(t_type), debug_text(t_role), debug_text(t_platform)));
        if (role != "file_transfer" && type != "tv" && type != "pc") {
          info(fmt::format("[Backend] mDNS device ignored (duplicate or invalid port): {}:{}", ip, svc.port));
          continue;
        }
        info(fmt::format("[Backend] Adding/updating mDNS device: {} ({})", escape_controls(name), ip));
        upsert_discovered_device(found, {"mdns-" + ip, name, ip, svc.port, "MediaServer", type, role, platform}, mode);
      }
    }
  }
  info(fmt::format("[Backend] Search finished, found {} devices", found.size()));
  co_return found;
}

}  // namespace

asio::awaitable<std::expected<std::vector<RemoteDevice>, std::string>> run_device_search(
    std::optional<std::string> mode, std::optional<std::string> known_ip) {
  // The timers' callbacks cancel the socket and set the search's flags: the
  // whole search runs on one strand, so none of them races the coroutine.
  auto searching = search(std::move(mode), std::move(known_ip));
  auto waiting = common::await_on_strand(std::move(searching));
  co_return co_await std::move(waiting);
}

}  // namespace discovery
