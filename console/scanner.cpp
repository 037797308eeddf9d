#include "console/scanner.hpp"

#include "common/on_strand.hpp"
#include "common/spawn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace console::scanner {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

nlohmann::ordered_json to_json(const std::vector<ScannedDevice>& found) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& d : found) arr.push_back({{"ip", d.ip}, {"port", d.port}, {"name", nullptr}, {"model", nullptr}});
  return arr;
}

std::expected<std::set<std::string>, std::string> own_ipv4_addresses() {
  ifaddrs* head = nullptr;
  if (const int rc = ::getifaddrs(&head); rc != 0)
    return std::unexpected("An error occurred executing the underlying strategy error.\nGetIfAddrs returned error: " +
                           std::to_string(rc));
  std::set<std::string> own;
  for (auto* i = head; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto ip = asio::ip::make_address_v4(ntohl(sin->sin_addr.s_addr));
    if (ip.to_bytes()[0] == 127) continue;
    own.insert(ip.to_string());
  }
  ::freeifaddrs(head);
  return own;
}

namespace {

struct Sweep {
  std::vector<std::string> targets;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<ScannedDevice> found;
};

// One connection attempt: an accepted connection is the whole test; it is
// closed at once without a byte either way.
asio::awaitable<bool> accepts(const std::string& ip, std::uint16_t port, std::chrono::milliseconds limit) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex, limit);
  const tcp::endpoint ep(asio::ip::make_address_v4(ip), port);
  auto r = co_await (socket.async_connect(ep, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  const bool ok = r.index() == 0 && !std::get<0>(std::get<0>(r));
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return ok;
}

// A worker takes the next address until none is left; the number of
// workers bounds the attempts in flight.
asio::awaitable<void> worker(std::shared_ptr<Sweep> sweep, ScanOptions o) {
  for (;;) {
    const std::size_t i = sweep->next.fetch_add(1);
    if (i >= sweep->targets.size()) co_return;
    const auto& ip = sweep->targets[i];
    bool ok = false;
    try {
      ok = co_await accepts(ip, o.port, o.limit);
    } catch (const std::exception&) {
      ok = false;  // a failed probe only means no record
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (!ok) continue;
    std::lock_guard lock(sweep->mutex);
    if (std::none_of(sweep->found.begin(), sweep->found.end(), [&](const auto& d) { return d.ip == ip; }))
      sweep->found.push_back({ip, 5555});
  }
}

// Each worker on a strand of its own over the caller's executor: its
// connect-or-time-out race (a parallel group) may otherwise complete and
// resume the worker on another thread of a multi-threaded context while the
// launching thread still installs the group's cancellation handler in the
// worker's slot. The workers are awaited without a group of their own: on a
// multi-threaded context the last one could finish while the launching thread
// still walks the group's operations.
asio::awaitable<void> run_workers(std::shared_ptr<Sweep> sweep, ScanOptions o) {
  const std::size_t workers = std::max<std::size_t>(1, std::min(o.max_in_flight, sweep->targets.size()));
  std::vector<asio::awaitable<void>> all;
  for (std::size_t i = 0; i < workers; ++i) all.push_back(worker(sweep, o));
  auto running = common::await_all_on_strands(std::move(all));
  co_await std::move(running);
}

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

asio::awaitable<std::vector<ScannedDevice>> scan_subnets(std::set<std::string> own, ScanOptions o) {
  std::set<std::string> subnets;
  for (const auto& ip : own) subnets.insert(ip.substr(0, ip.rfind('.')));
  auto sweep = std::make_shared<Sweep>();
  for (const auto& net : subnets) {
    say("[Scanner] Scanning subnet: " + net + ".0/24\n");
    for (int h = 1; h <= 254; ++h) {
      auto ip = net + "." + std::to_string(h);
      if (!own.contains(ip)) sweep->targets.push_back(std::move(ip));
    }
  }
  auto sweeping = run_workers(sweep, o);
  co_await std::move(sweeping);
  std::vector<ScannedDevice> copy;
  {
    std::lock_guard lock(sweep->mutex);
    copy = sweep->found;
  }
  say("[Scanner] Found " + std::to_string(copy.size()) + " devices\n");
  co_return copy;
}

asio::awaitable<common::Outcome> scan_local_network(ScanOptions options) {
  auto own = own_ipv4_addresses();
  if (!own) co_return std::unexpected(own.error());
  if (own->empty()) co_return std::unexpected(std::string("No active IPv4 network interfaces found"));
  auto found = co_await scan_subnets(std::move(*own), options);
  co_return to_json(found);
}

}  // namespace console::scanner
