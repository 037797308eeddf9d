// Inside netlab: the UDP responders (discovery on 8296/8297, mDNS on 5353)
// answer the LAN they are on, not a forged source. The peer host takes an
// address of another network and asks from it; an echo server without any
// check shows that a reply to that address would get through.
#include "discovery/mdns_responder.hpp"
#include "discovery/mdns_wire.hpp"
#include "files/discovery_responder.hpp"
#include "tests/support/peer_address.hpp"
#include "tests/support/peer_process.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace files;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

constexpr const char* kForged = "198.51.100.7";

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The peer holds the foreign address; this host routes it over the lab link.
struct ForeignAddressOnThePeer {
  std::string peer_dev;
  ForeignAddressOnThePeer() {
    const auto ns = env("NETLAB_PEER_NS");
    const std::string dev_cmd = "ip -n " + ns + " -o link show | awk -F': ' '$2 != \"lo\" {print $2}' | cut -d@ -f1 | head -1";
    if (FILE* p = ::popen(dev_cmd.c_str(), "r")) {
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, p)) peer_dev = buf;
      ::pclose(p);
    }
    while (!peer_dev.empty() && (peer_dev.back() == '\n' || peer_dev.back() == ' ')) peer_dev.pop_back();
    EXPECT_FALSE(peer_dev.empty());
    EXPECT_EQ(std::system(("ip -n " + ns + " addr add " + kForged + "/32 dev " + peer_dev).c_str()), 0);
    EXPECT_EQ(std::system(("ip route replace " + std::string(kForged) + "/32 dev " + env("NETLAB_IFACE")).c_str()), 0);
  }
  ~ForeignAddressOnThePeer() {
    (void)std::system(("ip -n " + env("NETLAB_PEER_NS") + " addr del " + kForged + "/32 dev " + peer_dev).c_str());
    (void)std::system(("ip route del " + std::string(kForged) + "/32").c_str());
  }
};

std::vector<std::string> ask(const std::vector<std::string>& cases) {
  std::vector<std::string> argv{"/usr/bin/python3", env("QV_SOURCE_DIR") + "/tests/support/udp_asker.py",
                                env("NETLAB_SELF_IP")};
  argv.insert(argv.end(), cases.begin(), cases.end());
  test_support::PeerProcess peer(argv);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cases.size(); ++i) out.push_back(peer.line().value_or("(no line)"));
  return out;
}

std::string mdns_query(const std::string& name) {
  discovery::mdns::wire::Message q;
  q.id = 0x1234;
  q.questions = {{name, discovery::mdns::wire::PTR}};
  auto bytes = discovery::mdns::wire::encode(q);
  return std::string(bytes->begin(), bytes->end());
}

TEST(UdpReflection, ForgedOffSubnetSourcesGetNoReply) {
  if (env("NETLAB_PEER_NS").empty()) GTEST_SKIP() << "needs netlab run";
  ForeignAddressOnThePeer foreign;
  const auto peer = env("NETLAB_PEER_IP");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  auto sock = bind_discovery_socket(io, kTransferDiscoveryPort);
  ASSERT_TRUE(sock) << sock.error();
  auto [tx, rx] = make_stop_channel();
  std::promise<void> ended;
  spawn_discovery_responder(std::move(*sock), rx, "desk", "mac", ServerKind::FileTransfer, 40123,
                            [&] { ended.set_value(); });

  auto responder = discovery::mdns::MdnsResponder::start({.interface_address = env("NETLAB_SELF_IP")});
  ASSERT_TRUE(responder) << responder.error();
  ASSERT_TRUE((*responder)->register_service({"_vumbra._udp.local.", "Quorvane_Service_lab", "quorvane-lab.local.",
                                              {env("NETLAB_SELF_IP")}, 40124, {{"app", "quorvane"}}}));
  for (int i = 0; i < 500 && !(*responder)->published("Quorvane_Service_lab._vumbra._udp.local."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // answered once probed

  // The control: an echo server that answers anyone, once.
  asio::io_context echo_io;
  asio::ip::udp::socket echo(echo_io, {asio::ip::address_v4::any(), 40999});
  std::thread echoing([&] {
    std::array<char, 512> buf;
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    const auto n = echo.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec) echo.send_to(asio::buffer(buf.data(), n), from, 0, ec);
  });

  const std::string probe = hex(R"({"type":1})");
  const std::string query = hex(mdns_query("_vumbra._udp.local"));
  const std::string forged = kForged;
  const auto got = ask({forged + ":40999:" + probe, peer + ":8297:" + probe, forged + ":8297:" + probe,
                        peer + ":5353:" + query, forged + ":5353:" + query});
  EXPECT_EQ(got, (std::vector<std::string>{"REPLY " + forged + " 40999", "REPLY " + peer + " 8297",
                                           "NONE " + forged + " 8297", "REPLY " + peer + " 5353",
                                           "NONE " + forged + " 5353"}));
  echoing.join();

  (*responder)->shutdown();
  tx.send();
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  work.reset();
  io.stop();
  worker.join();
}

// Queries forged from twenty on-link addresses at once, each within its own
// budget: the replies in all stay within the responder's total budget, far
// below what the queries weigh.
TEST(UdpReflection, RepliesToManyOnLinkSourcesShareOneBudget) {
  if (env("NETLAB_PEER_NS").empty()) GTEST_SKIP() << "needs netlab run";
  std::vector<std::unique_ptr<test_support::PeerAddress>> sources;
  std::vector<std::string> argv{"/usr/bin/python3", env("QV_SOURCE_DIR") + "/tests/support/hostile_peer.py",
                                "udp-spread", env("NETLAB_SELF_IP"), "5353", hex(mdns_query("_vumbra._udp.local")),
                                "30"};
  for (int i = 0; i < 20; ++i) {
    sources.push_back(std::make_unique<test_support::PeerAddress>(100 + i));
    argv.push_back(sources.back()->address);
  }
  auto responder = discovery::mdns::MdnsResponder::start({.interface_address = env("NETLAB_SELF_IP")});
  ASSERT_TRUE(responder) << responder.error();
  ASSERT_TRUE((*responder)->register_service({"_vumbra._udp.local.", "Quorvane_Service_lab", "quorvane-lab.local.",
                                              {env("NETLAB_SELF_IP")}, 40124, {{"app", "quorvane"}}}));
  for (int i = 0; i < 500 && !(*responder)->published("Quorvane_Service_lab._vumbra._udp.local."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // answered once probed
  const auto t0 = std::chrono::steady_clock::now();
  test_support::PeerProcess peer(argv);
  auto line = peer.line(std::chrono::seconds(30));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(line);
  const auto r = nlohmann::json::parse(*line);
  EXPECT_EQ(r["sent"], 600);
  // The total budget: a burst of 40, then 20 a second.
  EXPECT_GT(r["replies"].get<int>(), 0) << r;
  EXPECT_LE(r["replies"].get<double>(), 40 + 20 * seconds) << r << " in " << seconds << " s";
  EXPECT_LT(r["reply_bytes"].get<double>(), r["sent_bytes"].get<double>()) << "no amplification: " << r;
  (*responder)->shutdown();
}

}  // namespace
