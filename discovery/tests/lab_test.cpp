// Inside netlab only: this host is "desk", the fake TV runs on the peer host.
#include "discovery/adapters.hpp"
#include "discovery/device.hpp"
#include "discovery/device_search.hpp"
#include "discovery/mdns_responder.hpp"
#include "discovery/signaling.hpp"
#include "discovery/tv_command.hpp"
#include "platform/network_tools.hpp"
#include "tests/support/peer_process.hpp"
#include "tests/support/process_threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace discovery {
using test_support::PeerProcess;

namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string source_dir() { return env("QV_SOURCE_DIR"); }

#define REQUIRE_LAB()                                                     \
  if (env("NETLAB_PEER_NS").empty()) GTEST_SKIP() << "needs netlab run"; \
  do {                                                                    \
  } while (0)

long long ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return f.get();
}


std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string peer_subnet_host(int last) {
  auto ip = env("NETLAB_PEER_IP");
  return ip.substr(0, ip.rfind('.') + 1) + std::to_string(last);
}

struct Scoped {
  Scoped(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~Scoped() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Lab, AdaptersMatchTheSystemsAddressList) {
  REQUIRE_LAB();
  // ip -4 -o addr: "2: nl7a    inet 10.231.7.1/24 brd 10.231.7.255 scope global nl7a ..."
  auto listing = platform::run_tool({"ip", "-4", "-o", "addr", "show"});
  ASSERT_TRUE(listing.result && listing.result->success);
  std::vector<std::pair<std::string, std::string>> expected;
  std::istringstream in(listing.result->out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string index, name, family, cidr;
    f >> index >> name >> family >> cidr;
    const auto ip = cidr.substr(0, cidr.find('/'));
    if (ip.starts_with("127.") || ip.starts_with("169.254.")) continue;
    expected.emplace_back(name, ip);
  }
  auto adapters = list_network_adapters();
  ASSERT_TRUE(adapters) << adapters.error();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : *adapters) got.emplace_back(a.id, a.ip);
  EXPECT_EQ(got, expected);

  const auto iface = env("NETLAB_IFACE");
  std::ifstream mac_file("/sys/class/net/" + iface + "/address");
  std::string mac;
  mac_file >> mac;
  for (auto& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto find = [&](const std::vector<NetworkAdapter>& list) {
    auto it = std::find_if(list.begin(), list.end(), [&](const NetworkAdapter& a) { return a.id == iface; });
    EXPECT_NE(it, list.end());
    return it == list.end() ? NetworkAdapter{} : *it;
  };
  // A veth has no device behind it: a virtual port.
  auto veth = find(*adapters);
  EXPECT_EQ(veth.type, "virtual");
  EXPECT_EQ(veth.name, "Virtual Interface (" + iface + ")");
  EXPECT_EQ(veth.ip, env("NETLAB_SELF_IP"));
  EXPECT_EQ(veth.mac, mac);
  EXPECT_EQ(veth.status, "connected");
  EXPECT_FALSE(veth.wifi_ssid);

  // The override turns it into the Wi-Fi port; iw reports nothing for a veth.
  Scoped wifi(platform::kWifiInterfaceOverride, iface);
  auto as_wifi = find(list_network_adapters().value());
  EXPECT_EQ(as_wifi.type, "wifi");
  EXPECT_EQ(as_wifi.name, "Wi-Fi (" + iface + ")");
  EXPECT_FALSE(as_wifi.wifi_ssid);

  auto default_mac = platform::default_mac_address();
  EXPECT_FALSE(default_mac.failed);
  EXPECT_EQ(default_mac.mac, mac);
}

// An address kept on a link without a carrier (its veth peer down, as an
// unplugged cable) is listed as disconnected, and as connected once the
// peer is up. In a network namespace of its own
// (a child process: threads made after the unshare, the spawner's among
// them, are in it), so that tests beside it never see the interface.
TEST(Lab, ALinkThatIsDownIsNotShownAsConnected) {
  REQUIRE_LAB();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNET) != 0) {
          std::fprintf(stderr, "unshare failed\n");
          std::_Exit(2);
        }
        auto ip = [](std::vector<std::string> args) {
          args.insert(args.begin(), "ip");
          auto r = platform::run_tool(args);
          return r.result && r.result->success;
        };
        auto status_of = []() -> std::string {
          auto list = list_network_adapters();
          if (!list) return "error: " + list.error();
          for (const auto& a : *list)
            if (a.id == "qva" && a.ip == "10.250.9.9") return a.status;
          return "not listed";
        };
        // The kernel tells a carrier change a moment later: the status is
        // awaited (up to 10 s), and the last one read is what was seen.
        auto settled = [&](const std::string& want) {
          std::string got;
          for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
               (got = status_of()) != want && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return got;
        };
        std::string seen;
        if (!ip({"link", "add", "qva", "type", "veth", "peer", "name", "qvb"}) ||
            !ip({"addr", "add", "10.250.9.9/24", "dev", "qva"}) || !ip({"link", "set", "qva", "up"}))
          std::_Exit(3);
        seen += settled("disconnected") + ",";  // up, but its peer is down: no carrier
        if (!ip({"link", "set", "qvb", "up"})) std::_Exit(4);
        seen += settled("connected") + ",";
        if (!ip({"link", "set", "qvb", "down"})) std::_Exit(5);
        seen += settled("disconnected");
        std::fprintf(stderr, "seen: %s\n", seen.c_str());
        std::_Exit(seen == "disconnected,connected,disconnected" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "seen: disconnected,connected,disconnected");
}

TEST(Lab, LocalAddresses) {
  REQUIRE_LAB();
  EXPECT_EQ(local_ip(), env("NETLAB_SELF_IP"));
  EXPECT_EQ(local_ip_for_target(env("NETLAB_PEER_IP") + ":5990", system_local_ip_sources()), env("NETLAB_SELF_IP"));

  // Without any route (a fresh namespace holding only lo) the primary
  // address fails with the system's text, and so does the command.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string answer = "unshare failed";
    if (::unshare(CLONE_NEWNET) == 0) {
      auto ip = local_ip();
      auto for_target = local_ip_for_target(std::nullopt, system_local_ip_sources());
      answer = (ip ? "ok " + *ip : ip.error()) + "|" + (for_target ? "ok" : for_target.error());
    }
    (void)!::write(out[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(answer, "Network is unreachable (os error 101)|Network is unreachable (os error 101)");
}

TEST(Lab, TvCommandDatagramsReachThePeerByteForByte) {
  REQUIRE_LAB();
  PeerProcess tv({"/usr/bin/python3", source_dir() + "/tests/fake_tv/command_sink.py", "52358", "52359"});
  ASSERT_EQ(tv.line(), "READY");
  const auto peer = env("NETLAB_PEER_IP");
  struct Case {
    std::uint16_t port;
    std::string event_name;
    nlohmann::json event_data;
    std::string bytes;
  };
  const Case cases[] = {
      {52358, "start_nv",
       nlohmann::json::parse(R"x({"args":{"url":"webrtc","params":{"ws_url":"ws://10.0.0.1:18296/ws/r1",)x"
                             R"x("device_name":"青禾PC端","port":52358}},"action":"x","pkg":"com.tv.player"})x"),
       R"x({"data":{"action":"start_nv","args":{"params":{"device_name":"青禾PC端","port":52358,)x"
       R"x("ws_url":"ws://10.0.0.1:18296/ws/r1"},"url":"webrtc"},"pkg":"com.tv.player"},"device":"device",)x"
       R"x("from":"pc_cast","type":2})x"},
      {52359, "nv_cmd", nlohmann::json::parse(R"({"intention":"nv_close"})"),
       R"({"data":{"action":"nv_cmd","intention":"nv_close"},"device":"device","from":"pc_cast","type":2})"},
      {52358, "nv_cmd", nlohmann::json::object(),
       R"({"data":{"action":"nv_cmd"},"device":"device","from":"pc_cast","type":2})"},
      {52359, "wake", nlohmann::json::array({1, 2}),
       R"({"data":{"action":"wake"},"device":"device","from":"pc_cast","type":2})"},
  };
  for (const auto& c : cases) {
    auto sent = run(send_tv_command({peer, c.port, c.event_name, c.event_data}));
    ASSERT_TRUE(sent) << sent.error();
    auto got = tv.line();
    ASSERT_TRUE(got) << c.event_name;
    EXPECT_EQ(got->substr(0, got->find(' ')), std::to_string(c.port));
    EXPECT_EQ(unhex(got->substr(got->find(' ') + 1)), c.bytes);
  }
  // No broadcast option: the system refuses the subnet's broadcast address.
  auto broadcast = run(send_tv_command({peer_subnet_host(255), 52358, "nv_cmd", nlohmann::json::object()}));
  ASSERT_FALSE(broadcast);
  EXPECT_EQ(broadcast.error(), "Permission denied (os error 13)");
  EXPECT_EQ(tv.line(std::chrono::milliseconds(300)), std::nullopt);
}

TEST(Lab, ReachabilityOfThePeerAndOfAnUnusedAddress) {
  REQUIRE_LAB();
  EXPECT_EQ(run(host_reachable(" " + env("NETLAB_PEER_IP") + " ")), true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(host_reachable(peer_subnet_host(3))), false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(Lab, AssessmentAgainstTheTvsCapabilityService) {
  REQUIRE_LAB();
  const auto peer = env("NETLAB_PEER_IP");
  const auto iface = env("NETLAB_IFACE");
  const std::string server = source_dir() + "/tests/fake_tv/capability_server.py";
  {
    PeerProcess tv({"/usr/bin/python3", server, "27181=application/json:{\"infraFreq\": 5745}",
             "27180=application/json:{\"infraFreq\": 1}"});
    ASSERT_EQ(tv.line(), "READY");
    auto a = run(assess_cast_network_record(peer));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->tv_infra_freq, 5745);
    EXPECT_EQ(a->adapter_type, "virtual");
    EXPECT_EQ(a->local_ip, env("NETLAB_SELF_IP"));
    EXPECT_EQ(a->network_tier, "medium");
    EXPECT_EQ(a->reason, "当前出口为虚拟网卡 Virtual Interface (" + iface + ")，按中档处理");
    EXPECT_EQ(tv.line(), "27181 /api/v1/p2p_capabilities");
    EXPECT_EQ(tv.line(std::chrono::milliseconds(300)), std::nullopt);  // 27180 not asked
  }
  {
    PeerProcess tv({"/usr/bin/python3", server, "27181=text/html:<html>error</html>",
             "27180=application/json:{\"infraFreq\": 2437}"});
    ASSERT_EQ(tv.line(), "READY");
    EXPECT_EQ(run(query_tv_infra_freq(peer)), 2437);
  }
  {
    PeerProcess tv({"/usr/bin/python3", server, "27181=application/json:{\"infraFreq\": 2412.0}",
             "27180=application/json:{\"infraFreq\": \"2437\"}"});
    ASSERT_EQ(tv.line(), "READY");
    EXPECT_EQ(run(query_tv_infra_freq(peer)), std::nullopt);
  }
  EXPECT_EQ(run(query_tv_infra_freq(peer)), std::nullopt);  // nothing listening

  // The Wi-Fi tiers, with the lab's interface as Wi-Fi and iw's report faked.
  Scoped wifi(platform::kWifiInterfaceOverride, iface);
  Scoped path("PATH", source_dir() + "/discovery/tests/fixtures:" + env("PATH"));
  const std::string report = ::testing::TempDir() + "/iw-link.txt";
  Scoped fake("QV_FAKE_IW_OUTPUT", report);
  const std::tuple<std::string, std::optional<int>, std::string> tiers[] = {
      {"-42", 80, "strong"}, {"-57", 55, "medium"}, {"-58", 53, "weak"}, {"", std::nullopt, "medium"}};
  for (const auto& [rssi, percent, tier] : tiers) {
    std::filesystem::remove(report);
    if (!rssi.empty())
      std::ofstream(report) << "Connected to 11:22:33:44:55:66 (on " << iface << ")\n\tSSID: Lab Net\n\tsignal: "
                            << rssi << " dBm\n";
    auto a = run(assess_cast_network_record(std::nullopt));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->adapter_type, "wifi");
    EXPECT_EQ(a->network_tier, tier) << rssi;
    EXPECT_EQ(a->signal_percent ? std::optional<int>(*a->signal_percent) : std::nullopt, percent);
    EXPECT_EQ(a->tv_infra_freq, std::nullopt);
    if (!percent) { EXPECT_EQ(a->reason, "当前出口为 Wi-Fi Wi-Fi (" + iface + ")，未获取到信号强度，按中档处理"); }
  }
  std::ofstream(report) << "Connected to 11:22:33:44:55:66 (on " << iface << ")\n\tSSID: Lab Net\n\tsignal: -50 dBm\n";
  auto adapters = list_network_adapters().value();
  auto it = std::find_if(adapters.begin(), adapters.end(), [&](const NetworkAdapter& a) { return a.id == iface; });
  ASSERT_NE(it, adapters.end());
  EXPECT_EQ(it->wifi_ssid, "Lab Net");
}

TEST(Lab, RelayOnTheLanWithTheTvInTheRoom) {
  REQUIRE_LAB();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  auto port = signaling::start_signaling_server(io.get_executor(), 18296);
  ASSERT_TRUE(port) << port.error();
  EXPECT_EQ(*port, 18296);
  EXPECT_EQ(signaling::start_signaling_server(io.get_executor(), 18300), 18296);

  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  {
    asio::io_context cio;
    websocket::stream<asio::ip::tcp::socket> pc(cio);
    pc.next_layer().connect({asio::ip::make_address("127.0.0.1"), 18296});
    pc.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, signaling::kInterfaceOrigin); }));
    pc.handshake("127.0.0.1:18296", "/ws/lab-room");

    const std::string url = "ws://" + env("NETLAB_SELF_IP") + ":18296/ws/lab-room";
    PeerProcess tv({"/usr/bin/python3", source_dir() + "/tests/fake_tv/ws_member.py", url, R"({"type":"ready"})"});
    ASSERT_EQ(tv.line(), "OPEN");
    // The TV's join is logged before it can hear anything; give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pc.text(true);
    pc.write(asio::buffer(std::string(R"({"type":"offer","sdp":"v=0","sender":"pc"})")));
    EXPECT_EQ(tv.line(), R"({"type":"offer","sdp":"v=0","sender":"pc"})");
    EXPECT_EQ(tv.line(), R"({"type":"ready"})");
    beast::flat_buffer b;
    pc.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"type":"offer","sdp":"v=0","sender":"pc"})");
    b.clear();
    pc.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), R"({"type":"ready"})");
  }
  guard.reset();
  io.stop();
  worker.join();
}


// Our responder on desk, python3-zeroconf on the peer host.
TEST(Lab, ZeroconfResolvesOurRecordAndSeesItsGoodbye) {
  REQUIRE_LAB();
  auto responder = mdns::MdnsResponder::start({.interface_address = env("NETLAB_SELF_IP")});
  ASSERT_TRUE(responder) << responder.error();
  std::vector<std::string> queries;
  std::mutex m;
  (*responder)->set_query_hook([&](const mdns::wire::Message& q) {
    std::lock_guard lock(m);
    for (auto& question : q.questions) queries.push_back(question.name);
  });
  mdns::ServiceRecord r{"_vumbra._udp.local.", "Quorvane_Service_lab", "quorvane-lab.local.",
                        {env("NETLAB_SELF_IP"), "not-an-address"}, 40123, {{"app", "quorvane"}, {"device_type", "pc"}}};
  ASSERT_TRUE((*responder)->register_service(r));
  // Started after our announcements, zeroconf has nothing cached and must ask.
  for (int i = 0; i < 500 && !(*responder)->published("Quorvane_Service_lab._vumbra._udp.local."); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the probes first
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  PeerProcess peer({"/usr/bin/python3", source_dir() + "/tests/support/mdns_peer.py", "watch", "_vumbra._udp.local.",
             env("NETLAB_PEER_IP")});
  ASSERT_EQ(peer.line(), "WATCHING");
  auto resolved = peer.line();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, "RESOLVED Quorvane_Service_lab._vumbra._udp.local. 40123 quorvane-lab.local. " +
                           env("NETLAB_SELF_IP") +
                           R"( {"app": "quorvane", "device_type": "pc"})");
  {
    std::lock_guard lock(m);
    EXPECT_FALSE(queries.empty()) << "zeroconf's queries reach the hook";
  }
  auto goodbye = (*responder)->unregister_service("Quorvane_Service_lab._vumbra._udp.local.");
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(goodbye->wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(peer.line(), "REMOVED Quorvane_Service_lab._vumbra._udp.local.");
  EXPECT_FALSE((*responder)->unregister_service("Quorvane_Service_lab._vumbra._udp.local."));
  (*responder)->shutdown();
  EXPECT_FALSE((*responder)->register_service(r));
}

// A responder on the peer host holds the media share's name (service and
// host): ours probes, finds it taken and publishes the next name; the peer's
// record stays as it was, and a browser sees both.
TEST(Lab, ANameHeldOnTheLanIsProbedAndOursRenamed) {
  REQUIRE_LAB();
  const auto self = env("NETLAB_SELF_IP"), peer_ip = env("NETLAB_PEER_IP");
  PeerProcess holder({"/usr/bin/python3", source_dir() + "/tests/support/mdns_peer.py", "publish", "_webdav._tcp.local.",
                      peer_ip, "Quorvane_Media", "Quorvane_Media.local."});
  ASSERT_EQ(holder.line(), "READY");
  auto responder = mdns::MdnsResponder::start({.interface_address = self});
  ASSERT_TRUE(responder) << responder.error();
  const mdns::ServiceRecord ours{"_webdav._tcp.local.", "Quorvane_Media", "Quorvane_Media.local.", {self}, 8296,
                                 {{"service_role", "share"}}};
  ASSERT_TRUE((*responder)->register_service(ours));
  std::optional<mdns::ServiceRecord> published;
  for (int i = 0; i < 500 && !(published = (*responder)->published("Quorvane_Media._webdav._tcp.local.")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(published) << "never published";
  EXPECT_EQ(published->instance_name, "Quorvane_Media (2)");
  EXPECT_EQ(published->host_name, "Quorvane_Media-2.local.");

  PeerProcess watcher({"/usr/bin/python3", source_dir() + "/tests/support/mdns_peer.py", "watch", "_webdav._tcp.local.",
                       peer_ip});
  ASSERT_EQ(watcher.line(), "WATCHING");
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto l = watcher.line(std::chrono::seconds(20));
    ASSERT_TRUE(l);
    seen.insert(l->substr(0, l->find(" {")));
  }
  EXPECT_EQ(seen, (std::set<std::string>{
                      "RESOLVED Quorvane_Media._webdav._tcp.local. 5990 Quorvane_Media.local. " + peer_ip,
                      "RESOLVED Quorvane_Media (2)._webdav._tcp.local. 8296 Quorvane_Media-2.local. " + self}));
  // Unregistered by the name it was registered under.
  auto goodbye = (*responder)->unregister_service("Quorvane_Media._webdav._tcp.local.");
  ASSERT_TRUE(goodbye);
  EXPECT_EQ(watcher.line(), "REMOVED Quorvane_Media (2)._webdav._tcp.local.");
  (*responder)->shutdown();
}

TEST(Lab, OurBrowserResolvesTheWebdavServiceOfThePeer) {
  REQUIRE_LAB();
  PeerProcess peer({"/usr/bin/python3", source_dir() + "/tests/support/mdns_peer.py", "publish", "_webdav._tcp.local.",
             env("NETLAB_PEER_IP")});
  ASSERT_EQ(peer.line(), "READY");
  auto responder = mdns::MdnsResponder::start({.interface_address = env("NETLAB_SELF_IP")});
  ASSERT_TRUE(responder) << responder.error();
  int seen = 0;
  auto found = (*responder)->browse("_webdav._tcp.local.", std::chrono::milliseconds(1500),
                                    [&](const mdns::ResolvedService&) { ++seen; });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(found[0].full_name, "PeerBox._webdav._tcp.local.");
  EXPECT_EQ(found[0].host_name, "peerbox.local.");
  EXPECT_EQ(found[0].port, 5990);
  EXPECT_THAT(found[0].addresses, ElementsAre(env("NETLAB_PEER_IP")));
  EXPECT_EQ(found[0].txt.at("service_role"), "file_transfer");
  EXPECT_EQ(found[0].txt.at("device_type"), "tv");
}


// A hook that shuts the responder down runs on the responder's own thread,
// which cannot wait for itself. A later release from another thread waits
// for that thread to end; a last owner that lets go on that thread leaves it
// to end by itself. Either way the goodbye goes out and no thread is left.
TEST(Lab, AResponderShutDownOnItsOwnThreadEndsItsThreadWithItsGoodbye) {
  REQUIRE_LAB();
  using udp = asio::ip::udp;
  const auto self = env("NETLAB_SELF_IP");
  constexpr std::uint16_t kPort = 5399;  // a group of its own: nobody else speaks here
  const auto group = asio::ip::make_address_v4("224.0.0.251");
  asio::io_context io;
  udp::socket watch(io, udp::v4());
  watch.set_option(udp::socket::reuse_address(true));
  int one = 1;
  ::setsockopt(watch.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  watch.bind({asio::ip::address_v4::any(), kPort});
  watch.set_option(asio::ip::multicast::join_group(group, asio::ip::make_address_v4(self)));
  watch.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(self)));
  timeval tv{0, 200 * 1000};
  ::setsockopt(watch.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Whether a goodbye (TTL 0) for `name` arrives within `limit`.
  const auto goodbye_of = [&](const std::string& name, std::chrono::milliseconds limit) {
    std::array<std::uint8_t, mdns::wire::kMaxPacket> buf{};
    for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      boost::system::error_code ec;
      udp::endpoint from;
      const auto n = watch.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) continue;
      auto m = mdns::wire::decode(std::span<const std::uint8_t>(buf.data(), n));
      if (!m || !m->is_response()) continue;
      for (const auto& r : m->answers)
        if (r.ttl == 0 && r.type == mdns::wire::SRV && mdns::wire::same_name(r.name, name)) return true;
    }
    return false;
  };

  for (const bool released_on_its_thread : {false, true}) {
    SCOPED_TRACE(released_on_its_thread ? "last owner on its own thread" : "released from another thread");
    const auto before = test_support::threads_of_this_process();
    auto started = mdns::MdnsResponder::start({.port = kPort, .interface_address = self});
    ASSERT_TRUE(started) << started.error();
    std::shared_ptr<mdns::MdnsResponder> owner = std::move(*started);
    const mdns::ServiceRecord r{"_vumbra._udp.local.", "Quorvane_Own_Thread", "quorvane-own.local.", {self}, 40124, {}};
    const std::string name = mdns::full_name(r);
    ASSERT_TRUE(owner->register_service(r));
    for (int i = 0; i < 500 && !owner->published(name); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(owner->published(name));

    std::atomic<bool> hooked{false}, hook_done{false};
    std::promise<void> shut;
    auto shut_done = shut.get_future();
    mdns::MdnsResponder* raw = owner.get();
    owner->set_query_hook([&, raw](const mdns::wire::Message&) {
      if (hooked.exchange(true)) return;
      raw->shutdown();
      if (released_on_its_thread) owner.reset();
      shut.set_value();
      // Still busy on the thread when the owner lets go elsewhere.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      hook_done = true;
    });
    mdns::wire::Message q;
    q.questions = {{"_vumbra._udp.local", mdns::wire::PTR}};
    auto bytes = mdns::wire::encode(q);
    ASSERT_TRUE(bytes);
    watch.send_to(asio::buffer(*bytes), udp::endpoint(group, kPort));
    ASSERT_EQ(shut_done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the hook never ran";
    if (!released_on_its_thread) {
      owner.reset();
      EXPECT_TRUE(hook_done) << "the responder's thread was left running by its last owner";
    }
    EXPECT_TRUE(goodbye_of(name, std::chrono::seconds(2))) << "no goodbye for " << name;
    for (int i = 0; i < 250 && !hook_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(hook_done);  // the hook reads this iteration's locals
    EXPECT_EQ(test_support::threads_settled_at(before, std::chrono::seconds(5)), before);
  }
}

// Replies of the fake responders on the peer, by mode: ports, types and merges.
TEST(Lab, DeviceSearchByMode) {
  REQUIRE_LAB();
  PeerProcess peer({"/usr/bin/python3", source_dir() + "/tests/fake_tv/discovery_responders.py", env("NETLAB_PEER_IP")});
  ASSERT_EQ(peer.line(), "READY");
  const auto tv = env("NETLAB_PEER_IP");
  struct Case {
    const char* mode;
    bool browses;
    std::vector<std::string> expected;  // "ip port type role" per entry, in list order
  };
  const Case cases[] = {
      // 52358 as itself; 5990 its own entry.
      {"casting", false, {tv + " 52358 tv None"}},
      // 52358 and 5990 fold into one TV on 5990; the desktop's webdav port stays apart.
      {"all", true, {tv + " 5990 tv None", tv + " 49152 pc file_transfer"}},
      {"file_transfer", true, {tv + " 5990 tv None", tv + " 49152 pc file_transfer"}},
      {"elsewhere", false, {}},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto found = run(run_device_search(std::string(c.mode), std::nullopt));
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << "search " << c.mode << ": " << ms(took) << " ms\n";
    ASSERT_TRUE(found) << found.error();
    // The 2 s reply window and the 1.5 s browse stay; the /24 sweep itself is
    // quick, so a search lasts little more than those (the margin scales with
    // a slow build, and holds the 2 s seen on a heavily loaded machine; the
    // windows are the product's own and do not).
    const auto window = std::chrono::milliseconds(c.browses ? 3500 : 2000);
    EXPECT_GE(took, window) << c.mode;
    EXPECT_LT(took, window + test_support::scaled(std::chrono::milliseconds(3500))) << c.mode;
    std::vector<std::string> got;
    for (auto& d : *found)
      got.push_back(d.ip + " " + std::to_string(d.port.value_or(0)) + " " + d.device_type.value_or("None") + " " +
                    d.service_role.value_or("None"));
    EXPECT_EQ(got, c.expected) << c.mode;
    if (std::string(c.mode) == "all") {
      EXPECT_EQ((*found)[1].platform, "mac");
      EXPECT_EQ((*found)[0].model, "Unknown");
    }
  }
}

// Routes on this host that refuse two lab addresses at send time: .3 has no
// route (EHOSTUNREACH), .4 is prohibited (EACCES).
struct RefusingRoutes {
  std::string subnet;
  RefusingRoutes() {
    const auto peer = env("NETLAB_PEER_IP");
    subnet = peer.substr(0, peer.rfind('.'));
    EXPECT_EQ(std::system(("ip route add unreachable " + subnet + ".3/32").c_str()), 0);
    EXPECT_EQ(std::system(("ip route add prohibit " + subnet + ".4/32").c_str()), 0);
  }
  ~RefusingRoutes() {
    (void)std::system(("ip route del " + subnet + ".3/32").c_str());
    (void)std::system(("ip route del " + subnet + ".4/32").c_str());
  }
};

// The ARP requests on the peer's link show which addresses the sweep reached.
TEST(Lab, SweepGoesOnPastAddressesThatRefuseTheProbe) {
  REQUIRE_LAB();
  RefusingRoutes routes;
  PeerProcess arp({"/usr/bin/python3", "-c",
            "import select,socket,sys\n"
            "s=socket.socket(socket.AF_PACKET,socket.SOCK_RAW,socket.htons(0x0806))\n"
            "print('READY',flush=True)\n"
            "seen=set()\n"
            "while True:\n"
            "  r,_,_=select.select([s,sys.stdin],[],[])\n"
            "  if sys.stdin in r: break\n"
            "  f=s.recv(128)\n"
            "  if len(f)>=42 and f[20:22]==b'\\x00\\x01' and f[38:42] not in seen:\n"
            "    seen.add(f[38:42]);print(socket.inet_ntoa(f[38:42]),flush=True)\n"});
  ASSERT_EQ(arp.line(), "READY");
  const auto start = std::chrono::steady_clock::now();
  auto found = run(run_device_search(std::string("casting"), std::nullopt));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found) << found.error();
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  std::set<std::string> asked;
  while (auto l = arp.line(std::chrono::milliseconds(500))) asked.insert(*l);
  EXPECT_TRUE(asked.contains(routes.subnet + ".5"));
  EXPECT_TRUE(asked.contains(routes.subnet + ".254"));  // the last host of the sweep
  EXPECT_FALSE(asked.contains(routes.subnet + ".3"));
  EXPECT_FALSE(asked.contains(routes.subnet + ".4"));
}

// Probes to addresses that nobody answers for hold the send buffer for about
// 3 s; with almost no buffer the sender waits for room only until its
// deadline and counts the rest, instead of stalling the search.
TEST(Lab, FullSendBufferHoldsTheProbesOnlyUntilTheDeadline) {
  REQUIRE_LAB();
  RefusingRoutes routes;
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  sock.set_option(asio::socket_base::send_buffer_size(1));  // the system's minimum
  std::vector<int> hosts{3, 4};  // refused first, then addresses nobody has
  for (int host = 100; host <= 254; ++host) hosts.push_back(host);
  std::vector<asio::ip::udp::endpoint> targets;
  for (int host : hosts)
    for (auto port : search_ports("all"))
      targets.emplace_back(asio::ip::make_address_v4(routes.subnet + "." + std::to_string(host)), port);
  const auto start = std::chrono::steady_clock::now();
  auto f = asio::co_spawn(io, send_probes(sock, targets, start + std::chrono::milliseconds(300)), asio::use_future);
  io.run();
  const auto tally = f.get();
  const auto took = std::chrono::steady_clock::now() - start;
  std::cout << "tally: sent " << tally.sent << ", failed " << tally.failed << ", unsent " << tally.unsent << " in "
            << ms(took) << " ms\n";
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(800));
  EXPECT_EQ(tally.failed, 14u);  // .3 and .4 on each of the 7 ports
  EXPECT_GT(tally.sent, 0u);
  EXPECT_GT(tally.unsent, 0u);
  EXPECT_EQ(tally.sent + tally.failed + tally.unsent, targets.size());
}

TEST(Lab, DeviceSearchKnownAddressAndWebdavBrowse) {
  REQUIRE_LAB();
  PeerProcess mdns_peer({"/usr/bin/python3", source_dir() + "/tests/support/mdns_peer.py", "publish", "_webdav._tcp.local.",
                  env("NETLAB_PEER_IP")});
  ASSERT_EQ(mdns_peer.line(), "READY");
  // The known address answers TCP on 5990 but no probe; the mDNS find on 5990
  // (role file_transfer, priority 30) then replaces the "Known Device" in place.
  PeerProcess listener({"/usr/bin/python3", "-c",
                 "import socket,sys;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
                 "s.bind(('0.0.0.0',5990));s.listen();print('READY',flush=True);sys.stdin.read()"});
  ASSERT_EQ(listener.line(), "READY");
  auto found = run(run_device_search(std::string("file_transfer"), env("NETLAB_PEER_IP")));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  const auto& d = (*found)[0];
  EXPECT_EQ(d.id, "mdns-" + env("NETLAB_PEER_IP"));
  EXPECT_EQ(d.name, "peerbox.local");
  EXPECT_EQ(d.port, 5990);
  EXPECT_EQ(d.model, "MediaServer");
  EXPECT_EQ(d.device_type, "tv");
  EXPECT_EQ(d.service_role, "file_transfer");
}

// On a runtime of several threads the search's timers and its coroutine
// never run at once (ThreadSanitizer watches this one). After the sweep
// test: its ARP requests would find this search's failed entries.
TEST(Lab, DeviceSearchOnAPoolOfThreads) {
  REQUIRE_LAB();
  PeerProcess peer({"/usr/bin/python3", source_dir() + "/tests/fake_tv/discovery_responders.py", env("NETLAB_PEER_IP")});
  ASSERT_EQ(peer.line(), "READY");
  asio::io_context io;
  auto f = asio::co_spawn(io, run_device_search(std::string("casting"), env("NETLAB_PEER_IP")), asio::use_future);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  for (auto& t : pool) t.join();
  auto found = f.get();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ip, env("NETLAB_PEER_IP"));
  EXPECT_EQ((*found)[0].port, 52358);
}

// A search whose awaiter is cancelled early in it (a race against a timer it
// loses, well before the search's own 2 s of listening) ends at once and
// gives the cancellation back; run under ASan, a cancellation that outlived
// the search's strand shows.
TEST(Lab, DeviceSearchWhoseAwaiterIsCancelledEndsAtOnce) {
  REQUIRE_LAB();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { io.run(); });
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> us(0, 400'000);
  for (int round = 0; round < 20; ++round) {
    auto raced = asio::co_spawn(
        asio::make_strand(io),
        [](std::chrono::microseconds after) -> asio::awaitable<bool> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer t(co_await asio::this_coro::executor, after);
          auto searching = run_device_search(std::string("casting"), std::nullopt);
          auto racing = t.async_wait(asio::use_awaitable);
          auto r = co_await (std::move(searching) || std::move(racing));
          co_return r.index() == 1;
        }(std::chrono::microseconds(us(rng))),
        asio::use_future);
    ASSERT_EQ(raced.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(raced.get()) << "round " << round;
  }
  guard.reset();
  for (auto& t : pool) t.join();
}

// ---- one responder for every record ------------------------------------------------------

// Every line a program on the peer prints, to its end.
std::vector<std::string> peer_lines(std::vector<std::string> argv) {
  PeerProcess p(std::move(argv));
  std::vector<std::string> out;
  while (auto l = p.line()) out.push_back(*l);
  return out;
}

// The answer section of dig's output: "<name> <ttl> IN <type> <data>" per line.
std::vector<std::string> answers(const std::vector<std::string>& dig) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : dig) {
    if (l == ";; ANSWER SECTION:") {
      in = true;
      continue;
    }
    if (in && l.empty()) break;
    if (in) out.push_back(l);
  }
  return out;
}

std::string last_field(const std::string& line) {
  const auto at = line.find_last_of(" \t");
  return at == std::string::npos ? line : line.substr(at + 1);
}

// The servers' three records go through one registrar, so one socket on 5353
// answers for all: dig's one-shot unicast queries see each record every time
// (with some on another socket, the kernel would give each query to one of
// them), without a cache-flush bit to trip its parser; avahi resolves all.
TEST(Lab, OneResponderAnswersDigAndAvahiForEveryRecord) {
  REQUIRE_LAB();
  if (!std::filesystem::exists("/usr/bin/dig") || !std::filesystem::exists("/usr/sbin/avahi-daemon"))
    GTEST_SKIP() << "dig or avahi-daemon missing: run scripts/install-deps";
  const auto self = env("NETLAB_SELF_IP");
  auto registrar = std::make_shared<mdns::MdnsRegistrar>(mdns::ResponderOptions{.interface_address = self});
  const mdns::ServiceRecord records[] = {
      {"_webdav._tcp.local.", "Quorvane_Media", "Quorvane_Media.local.", {self}, 8296, {{"service_role", "share"}}},
      {"_webdav._tcp.local.", "Quorvane_FileTransfer_lab", "Quorvane_FileTransfer_lab.local.", {self}, 49152,
       {{"service_role", "file_transfer"}}},
      {"_vumbra._udp.local.", "Quorvane_Service_lab", "quorvane-lab.local.", {self}, 40123, {{"app", "quorvane"}}},
  };
  std::vector<std::unique_ptr<mdns::Responder>> handles;
  for (const auto& r : records) {
    auto h = registrar->create_responder();
    ASSERT_TRUE(h) << h.error();
    ASSERT_TRUE((*h)->register_service(r));
    handles.push_back(std::move(*h));
  }
  auto shared = registrar->responder();
  ASSERT_TRUE(shared);
  for (const auto& r : records)
    for (int i = 0; i < 500 && !(*shared)->published(mdns::full_name(r)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the probes first
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the second announcement

  struct Query {
    std::vector<std::string> args;
    std::set<std::string> want;  // the data of the answers
  };
  const Query queries[] = {
      {{"_services._dns-sd._udp.local", "PTR"}, {"_webdav._tcp.local.", "_vumbra._udp.local."}},
      {{"_webdav._tcp.local", "PTR"},
       {"Quorvane_Media._webdav._tcp.local.", "Quorvane_FileTransfer_lab._webdav._tcp.local."}},
      {{"_vumbra._udp.local", "PTR"}, {"Quorvane_Service_lab._vumbra._udp.local."}},
      {{"-x", self}, {"Quorvane_Media.local.", "Quorvane_FileTransfer_lab.local.", "quorvane-lab.local."}},
      // A host name has no IPv6 address: the NSEC record says so (types: A only).
      {{"quorvane-lab.local", "AAAA"}, {"A"}},
  };
  for (const auto& q : queries) {
    for (int round = 0; round < 3; ++round) {
      std::vector<std::string> argv{"dig", "-p", "5353", "@" + self, "+tries=1", "+time=2"};
      argv.insert(argv.end(), q.args.begin(), q.args.end());
      const auto out = peer_lines(argv);
      std::string all;
      for (const auto& l : out) all += l + "\n";
      SCOPED_TRACE(all);
      EXPECT_NE(all.find("status: NOERROR"), std::string::npos);
      EXPECT_EQ(all.find("malformed"), std::string::npos);
      EXPECT_EQ(all.find(";; Warning"), std::string::npos);
      EXPECT_EQ(all.find("bad packet"), std::string::npos);
      std::set<std::string> got;
      for (const auto& a : answers(out)) got.insert(last_field(a));
      EXPECT_EQ(got, q.want) << q.args[0];
    }
  }

  // avahi on the peer, resolving each service through its own queries.
  PeerProcess avahi({"/bin/sh", source_dir() + "/tests/support/avahi_peer.sh", "_webdav._tcp", "_vumbra._udp"});
  ASSERT_EQ(avahi.line(), "READY");
  std::set<std::string> resolved;  // "<name> <type> <host> <address> <port>"
  while (auto l = avahi.line(std::chrono::seconds(30))) {
    if (*l == "DONE") break;
    std::vector<std::string> f;
    std::stringstream in(*l);
    for (std::string part; std::getline(in, part, ';');) f.push_back(part);
    if (f.size() >= 9 && f[2] == "IPv4") resolved.insert(f[3] + " " + f[4] + " " + f[6] + " " + f[7] + " " + f[8]);
  }
  EXPECT_EQ(resolved, (std::set<std::string>{
                          "Quorvane_Media _webdav._tcp Quorvane_Media.local " + self + " 8296",
                          "Quorvane_FileTransfer_lab _webdav._tcp Quorvane_FileTransfer_lab.local " + self + " 49152",
                          "Quorvane_Service_lab _vumbra._udp quorvane-lab.local " + self + " 40123",
                      }));

  // A handle withdraws its own record only.
  handles[0]->shutdown();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::set<std::string> left;
  for (const auto& a : answers(peer_lines({"dig", "-p", "5353", "@" + self, "+tries=1", "+time=2",
                                           "_webdav._tcp.local", "PTR"})))
    left.insert(last_field(a));
  EXPECT_EQ(left, (std::set<std::string>{"Quorvane_FileTransfer_lab._webdav._tcp.local."}));
}

// ---- host names ------------------------------------------------------------------------

std::string run_text(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

constexpr const char* kPeerName = "lab-tv-peer";

// The lab's own name for the peer, when this host's /etc/hosts knows it.
std::optional<std::string> lab_peer_name() {
  const auto name = env("NETLAB_PEER_NAME");
  if (name.empty() || resolve_ipv4(name) != env("NETLAB_PEER_IP")) return std::nullopt;
  return name;
}

// Run directly when the lab names the peer in the namespace's /etc/hosts;
// else by the test below in a copy of this program that `ip netns exec` gave
// such a file.
TEST(Lab, HostNamesInsideTheNamespace) {
  REQUIRE_LAB();
  const auto lab_name = lab_peer_name();
  if (env("QV_LAB_HOSTS").empty() && !lab_name) GTEST_SKIP() << "started by HostNamesResolveThroughTheNamespacesHosts";
  const std::string peer_name = lab_name.value_or(kPeerName);
  EXPECT_EQ(run(host_reachable("localhost")), true);
  EXPECT_EQ(run(host_reachable(peer_name)), true);
  EXPECT_EQ(run(host_reachable("lab-nobody")), false);  // not in the file: no address, no ping
  // The search's known-address checks go to the name's address.
  PeerProcess listener({"/usr/bin/python3", "-c",
                        "import socket,sys;s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);"
                        "s.bind(('0.0.0.0',5990));s.listen();print('READY',flush=True);sys.stdin.read()"});
  ASSERT_EQ(listener.line(), "READY");
  auto found = run(run_device_search(std::string("file_transfer"), peer_name));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "known-" + env("NETLAB_PEER_IP"));
  EXPECT_EQ((*found)[0].ip, env("NETLAB_PEER_IP"));
  EXPECT_EQ((*found)[0].model, "Known");
}

TEST(Lab, HostNamesResolveThroughTheNamespacesHosts) {
  REQUIRE_LAB();
  if (!env("QV_LAB_HOSTS").empty() || lab_peer_name()) GTEST_SKIP() << "the lab names the peer already";
  const auto ns = run_text("ip netns identify");
  if (ns.empty()) GTEST_SKIP() << "this host's namespace has no name";
  const std::filesystem::path dir = "/etc/netns/" + ns;
  const auto hosts = dir / "hosts";
  std::optional<std::string> before;
  if (std::filesystem::exists(hosts)) {
    std::ifstream in(hosts);
    before = std::string(std::istreambuf_iterator<char>(in), {});
  }
  const bool made_dir = !std::filesystem::exists(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(hosts, std::ios::trunc);
    out << before.value_or("127.0.0.1 localhost\n") << env("NETLAB_PEER_IP") << " " << kPeerName << "\n";
  }
  const int status = std::system(("QV_LAB_HOSTS=1 ip netns exec " + ns +
                                  " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter=Lab.HostNamesInsideTheNamespace")
                                     .c_str());
  if (before) {
    std::ofstream(hosts, std::ios::trunc) << *before;
  } else {
    std::filesystem::remove(hosts);
    if (made_dir) std::filesystem::remove(dir);
  }
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace discovery
