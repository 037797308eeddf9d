// The ADB scan on the lab's LAN: two listeners on the peer host, one on our
// own address, and a bound on the connection attempts in flight.
#include "console/scanner.hpp"
#include "common/process.hpp"

#include "console/tests/support.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace console::testing;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

common::process::Completed must_run(std::vector<std::string> argv) {
  auto r = run(common::process::run(argv));
  if (!r || r->exit_code != 0) ADD_FAILURE() << argv[0] << " " << argv.back() << ": " << (r ? r->err : r.error());
  return r ? *r : common::process::Completed{};
}

// The connection attempts of this namespace still waiting for an answer on
// 5555, each named by its local address and inode.
std::set<std::string> syn_sent_to_5555() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::set<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    s >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 4) == "15B3") out.insert(local + "/" + inode);
  }
  return out;
}

// The kernel's table is not read in one instant: a read that an attempt's
// close and its successor's start straddle sees both. What is certain is that
// an attempt seen in two reads lived from the end of the first to the start of
// the last (it lives in one piece), so only those spans are counted: the most
// of them that hold at one instant never exceeds what really was in flight.
class AttemptWatch {
 public:
  void read() {
    const auto start = std::chrono::steady_clock::now();
    const auto seen = syn_sent_to_5555();
    const auto end = std::chrono::steady_clock::now();
    for (const auto& key : seen) {
      auto [it, fresh] = spans_.try_emplace(key, Span{end, start});
      if (!fresh) it->second.last_start = start;
    }
  }
  int most_at_once() const {
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> edges;
    for (const auto& [key, span] : spans_)
      if (span.first_end < span.last_start) {
        edges.emplace_back(span.first_end, +1);
        edges.emplace_back(span.last_start, -1);
      }
    std::sort(edges.begin(), edges.end());  // at one instant, ends before starts
    int now = 0, most = 0;
    for (const auto& [at, d] : edges) most = std::max(most, now += d);
    return most;
  }

 private:
  struct Span {
    std::chrono::steady_clock::time_point first_end, last_start;
  };
  std::map<std::string, Span> spans_;
};

}  // namespace

TEST(ScannerLab, FindsTheTwoPeerListenersWithBoundedProbes) {
  const std::string ns = env("NETLAB_PEER_NS"), peer = env("NETLAB_PEER_IP"), self = env("NETLAB_SELF_IP");
  if (ns.empty()) GTEST_SKIP() << "runs inside netlab only";
  const std::string subnet = peer.substr(0, peer.rfind('.'));
  const std::string second = subnet + ".3";

  // A second address on the peer host, then one listener on both.
  std::string dev;
  {
    std::istringstream s(must_run({"ip", "-n", ns, "-o", "-4", "addr", "show"}).out);
    for (std::string line; std::getline(s, line);)
      if (line.find(" " + peer + "/") != std::string::npos) {
        std::istringstream f(line);
        std::string idx;
        f >> idx >> dev;
      }
  }
  ASSERT_FALSE(dev.empty());
  must_run({"ip", "-n", ns, "addr", "add", second + "/24", "dev", dev});
  auto listener = common::process::Child::spawn(
      {"ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
       "import socket,time\n"
       "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
       "s.bind(('0.0.0.0', 5555)); s.listen(64); time.sleep(120)\n"},
      {common::process::Stdio::Discard, common::process::Stdio::Inherit});
  ASSERT_TRUE(listener) << listener.error();

  asio::io_context io;
  // Both peer addresses answer before the sweep (and their neighbour
  // entries are known, so a busy machine's first ARP round does not eat
  // the 200 ms of an attempt).
  for (const auto& ip : {peer, second}) {
    bool ready = false;
    for (int i = 0; i < 100 && !ready; ++i) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address(ip), 5555), ec);
      ready = !ec;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready) << "peer listener did not come up on " << ip;
  }
  // Our own address listens too, and must not be reported.
  tcp::acceptor own(io, tcp::endpoint(asio::ip::make_address(self), 5555));
  own.listen();

  std::atomic<bool> done{false};
  AttemptWatch attempts;
  std::thread watch([&] {
    while (!done) {
      attempts.read();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ::testing::internal::CaptureStdout();
  auto r = run(console::scanner::scan_local_network({.max_in_flight = 16}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  done = true;
  watch.join();
  listener->kill();
  (void)run(listener->wait());

  ASSERT_TRUE(r) << r.error();
  std::set<std::string> ips;
  for (const auto& d : *r) {
    ips.insert(d["ip"]);
    EXPECT_EQ(d["port"], 5555);
    EXPECT_TRUE(d["name"].is_null() && d["model"].is_null());
  }
  EXPECT_EQ(ips, (std::set<std::string>{peer, second}));
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(out, "[Scanner] Scanning subnet: " + subnet + ".0/24\n[Scanner] Found 2 devices\n");
  // Silent hosts keep their attempts waiting: the bound shows there.
  const int peak = attempts.most_at_once();
  EXPECT_LE(peak, 16);
  EXPECT_GE(peak, 2);
}
