#include "files/discovery_responder.hpp"

#include "common/log.hpp"
#include "common/panic.hpp"
#include "common/udp_guard.hpp"
#include "common/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace files {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr std::string_view kResponderLog = "quorvane_desktop::media_server";

void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Responder : std::enable_shared_from_this<Responder> {
  explicit Responder(udp::socket s) : socket(std::move(s)) {}
  udp::socket socket;
  std::atomic<bool> stopped{false};
  std::string name, platform;
  ServerKind kind = ServerKind::Share;
  std::uint16_t webdav_port = 0;
  std::function<void()> on_end;
  common::udp::SourceGuard guard;

  asio::awaitable<void> run() {
    const bool share = kind == ServerKind::Share;
    const std::uint16_t own_port = socket.local_endpoint().port();
    if (share) print_line(fmt::format("UDP Discovery Responder listening on {}", own_port));
    const std::string reply = build_discovery_reply(kind, name, platform, share ? own_port : webdav_port);
    std::array<std::uint8_t, kDiscoveryBuffer> buf{};
    // Replies go only to this host's LAN, each source at a bounded rate: the
    // reply is larger than a probe, and a probe's source can be forged.
    common::udp::enable_arrival_info(socket.native_handle());
    bool by_signal = false;
    for (;;) {
      if (stopped.load()) {
        by_signal = true;
        break;
      }
      boost::system::error_code ec;
      std::optional<common::udp::Arrival> got;
      co_await socket.async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        got = common::udp::receive(socket.native_handle(), buf);
        if (!got && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // taken by nobody else; spurious
        if (!got) ec = boost::system::error_code(errno, boost::system::system_category());
      }
      if (stopped.load()) {
        by_signal = true;
        break;
      }
      // A datagram larger than the buffer arrives cut to it.
      if (ec) {
        // A closed socket cannot recover; anything else (an ICMP error
        // reported on the socket, a short memory shortage) is passing, and
        // ending here would leave the server undiscoverable until restarted.
        const bool fatal = ec == asio::error::bad_descriptor || ec == asio::error::operation_aborted;
        if (fatal || !share) {
          common::logging::write(fatal ? common::logging::Level::Error : common::logging::Level::Warn, kResponderLog,
                               fmt::format("[TransferWebDAV][Lifecycle] udp discovery responder {}: {}",
                                           fatal ? "exited with error" : "receive error", ec.message()));
        }
        if (fatal) break;
        // Paced, so an error that repeats cannot spin the worker.
        asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (!is_discovery_probe(std::string_view(reinterpret_cast<const char*>(buf.data()), got->size))) continue;
      const udp::endpoint from(asio::ip::address_v4(got->from), got->port);
      if (!guard.allow(got->from, got->index)) {
        common::logging::debug(kResponderLog, fmt::format("[DiscoveryResponder] no reply to {}:{} (not on this LAN, or too "
                                                       "many probes)",
                                                       from.address().to_string(), from.port()));
        continue;
      }
      if (!share) {
        common::logging::info(kResponderLog, fmt::format("[TransferWebDAV][Lifecycle] responding discovery request from={}:{} "
                                                      "publish_port={}",
                                                      from.address().to_string(), from.port(), webdav_port));
      }
      boost::system::error_code send_ec;
      co_await socket.async_send_to(asio::buffer(reply), from, asio::redirect_error(asio::use_awaitable, send_ec));
      if (stopped.load()) {
        by_signal = true;
        break;
      }
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    if (share) {
      print_line("UDP Discovery Responder stopped");
    } else {
      if (by_signal)
        common::logging::info(kResponderLog, "[TransferWebDAV][Lifecycle] udp discovery responder received stop signal");
      common::logging::info(kResponderLog, "[TransferWebDAV][Lifecycle] udp discovery responder exited");
    }
    if (on_end) on_end();
  }
};

}  // namespace

std::expected<udp::socket, std::string> bind_discovery_socket(asio::io_context& io, std::uint16_t port,
                                                              const std::string& address) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(address, ec);
  if (ec) return std::unexpected(ec.message());
  udp::socket s(asio::make_strand(io));
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(addr, port), ec);
  if (ec) return std::unexpected(ec.message());
  return s;
}

void spawn_discovery_responder(udp::socket socket, StopReceiver stop, std::string name, std::string platform,
                               ServerKind kind, std::uint16_t webdav_port, std::function<void()> on_end) {
  auto r = std::make_shared<Responder>(std::move(socket));
  r->name = std::move(name);
  r->platform = std::move(platform);
  r->kind = kind;
  r->webdav_port = webdav_port;
  r->on_end = std::move(on_end);
  auto ex = r->socket.get_executor();
  // A failure is recorded, and the server's stop, which waits for on_end,
  // still hears of the end.
  asio::co_spawn(
      ex,
      [r]() -> asio::awaitable<void> {
        try {
          co_await r->run();
        } catch (...) {
          if (r->on_end) r->on_end();
          throw;
        }
      },
      common::panic::record_escaped);
  // The receive is cancelled on the socket's own strand.
  std::weak_ptr<Responder> weak = r;
  stop.on_stop([weak, ex] {
    auto r = weak.lock();
    if (!r) return;
    r->stopped.store(true);
    asio::post(ex, [r] {
      boost::system::error_code ignored;
      r->socket.cancel(ignored);
    });
  });
}

std::optional<std::string> system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return common::utf8::lossy(buf);
}

std::string resolve_local_service_ip() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return "127.0.0.1";
  std::string found;
  for (auto* p = head; p && found.empty(); p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(head);
  return found.empty() ? "127.0.0.1" : found;
}

}  // namespace files
