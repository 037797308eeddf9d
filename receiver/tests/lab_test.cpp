// Inside netlab only: the receiver on the lab address (the lab interface
// named as Wi-Fi), the fake phone and curl on the peer host, and the
// advertised service's manifest naming the receiver.
#include "core/lifecycle.hpp"
#include "discovery/services.hpp"
#include "discovery/tests/advertised_fixture.hpp"
#include "receiver/tests/phone_session.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <cstdio>
#include <set>
#include <sstream>

namespace receiver::testing {
namespace {

using tcp = asio::ip::tcp;

// curl on the peer host: its output, or the exit status as "<rc N>".
std::string curl_from_peer(const std::string& args) {
  const std::string cmd = "ip netns exec '" + env("NETLAB_PEER_NS") + "' curl -s --noproxy '*' --max-time 5 " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "<popen>";
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (rc != 0) return "<rc " + std::to_string(rc) + ">";
  return out;
}

// What `ss -ltnup` shows this process listening on: "tcp 10.231.1.1:27181", "udp ...".
std::set<std::string> own_sockets() {
  FILE* p = ::popen("ss -H -ltnup", "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::set<std::string> found;
  const auto mine = "pid=" + std::to_string(::getpid()) + ",";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(mine) == std::string::npos) continue;
    std::istringstream f(line);
    std::string proto, state, recv_q, send_q, local;
    f >> proto >> state >> recv_q >> send_q >> local;
    found.insert(proto + " " + local);
  }
  return found;
}

class Lab : public ServiceFixture {
 protected:
  void SetUp() override {
    if (env("NETLAB_PEER_NS").empty()) GTEST_SKIP() << "needs netlab run";
    ServiceFixture::SetUp();
    self = env("NETLAB_SELF_IP");
    peer = env("NETLAB_PEER_IP");
    ::setenv("QV_WIFI_INTERFACE", env("NETLAB_IFACE").c_str(), 1);
    // The real adapter listing and the real ports, on the lab's own network.
    rx->hooks = commands::system_hooks();
    rx->hooks.create_backend = [this]() -> std::expected<media::BackendHandle, std::string> {
      backend = std::make_shared<RecordingBackend>();
      return backend;
    };
    bind_ip = self;
  }
  std::string self, peer;
};

TEST_F(Lab, PhoneCastsFromThePeerHost) {
  const auto media = make_media();
  ASSERT_TRUE(start());
  ASSERT_EQ(status().bind_ip, self);
  ASSERT_EQ(signaling_port(), 27181);
  const auto url = "http://" + self + ":27181/cast/request";

  // The sending role's request, posted by curl, gets the exact document.
  const std::string sample =
      R"({"protocolVersion":1,"deviceName":"Pixel","transport":"tcp","video":{"codec":"H264","width":1080,)"
      R"("height":2400,"fps":60,"targetFps":60,"minFps":15,"maxFps":60,"bitrateKbps":8000,"maxBitrateKbps":12000,)"
      R"("bitrateMode":"cbr","preferIntraRefresh":true,"senderControlled":true},"audio":{"enable":true,"codec":"aac",)"
      R"("bitrateKbps":128},"control":{"supportBackpressure":true,"supportAdaptiveTargetFps":true,)"
      R"("supportTransportHealthFeedback":true,"playoutMode":"low_latency"}})";
  const auto reply = curl_from_peer("-H 'Content-Type: application/json' --data '" + sample + "' " + url);
  const auto doc = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << reply;
  std::string mac;
  const auto listed = discovery::list_network_adapters();
  ASSERT_TRUE(listed);
  for (const auto& a : *listed)
    if (a.type == "wifi" && mac.empty()) mac = a.mac.empty() ? "00:00:00:00:00:00" : a.mac;
  EXPECT_EQ(reply, R"({"ports":{"audio":27184,"control":27185,"video":27183},"proto":{"features":["video_h264",)"
                   R"("audio_aac","touch","key_nav","key_enter","text_set"],"minVersion":1,"version":1},)"
                   R"("protocolVersion":1,"sessionId":")" +
                       doc.value("sessionId", std::string()) + R"(","status":"accept","tvInfo":{"ip":")" + self +
                       R"(","mac":")" + mac +
                       R"(","network":"wifi","sdkInt":30,"versionRelease":"11"},"video":{"bitrateMode":"cbr",)"
                       R"("maxBitrateKbps":12000,"maxTier":3,"targetFps":60}})");
  EXPECT_EQ(curl_from_peer("-o /dev/null -w '%{http_code}' " + url), "405");
  EXPECT_EQ(curl_from_peer("-o /dev/null -w '%{http_code}' -X POST http://" + self + ":27181/cast/request/"), "404");

  this->mac = mac;
  Phone phone(true);
  phone_session(*this, phone, media, [&] {
    // This desk did not negotiate: its own connection is refused, and so is
    // its control connection, which would otherwise reset the phone's state.
    asio::io_context io;
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(self), 0));
    s.connect(tcp::endpoint(asio::ip::make_address(self), 27183));
    boost::system::error_code ec;
    char byte;
    asio::read(s, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_TRUE(wait_for([&] { return log.count("Refused video connection from " + self) == 1; }));
  });
  std::filesystem::remove_all(media.dir);
}

TEST_F(Lab, ManifestNamesTheReceiverAndTheDiscoveryRestartWorks) {
  core::install_network_services();
  commands::set_window_opener([](core::Host&, bool) -> std::expected<void, std::string> { return {}; });
  auto registrar = std::make_shared<tessaly_service::testing::RecordingRegistrar>();
  auto& hooks = host.states.tessaly_service->hooks;
  hooks.registrar = [registrar] { return std::static_pointer_cast<discovery::mdns::Registrar>(registrar); };
  hooks.host_name = [] { return std::optional<std::string>("Desk"); };
  hooks.refresh_pause = std::chrono::milliseconds(50);
  run(tessaly_service::start(host));
  std::uint16_t http_port;
  {
    auto& s = *host.states.tessaly_service;
    std::lock_guard l(s.http_port_mutex);
    http_port = s.http_port.value_or(0);
  }
  ASSERT_NE(http_port, 0);
  const auto manifest_url = "http://" + self + ":" + std::to_string(http_port) + "/manifest";
  auto cast = [&] {
    auto doc = nlohmann::json::parse(curl_from_peer(manifest_url), nullptr, false);
    return doc.is_object() ? doc["capabilities"]["cast"].dump() : std::string("<no manifest>");
  };
  EXPECT_EQ(cast(), R"({"available":false})");

  ASSERT_TRUE(start());
  EXPECT_EQ(cast(), R"({"available":true,"bindIp":")" + self + R"(","signalingPath":"/cast/request","signalingPort":27181})");
  const auto reply = curl_from_peer("--data '{}' http://" + self + ":27181/cast/request");
  const auto doc = nlohmann::json::parse(reply, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << reply;
  EXPECT_EQ(doc["status"], "accept");
  EXPECT_TRUE(doc["sessionId"].get<std::string>().starts_with("riftcast_dt_"));
  EXPECT_EQ(doc["ports"].dump(), R"({"audio":27184,"control":27185,"video":27183})");

  // The discovery restart: receiver stopped and started again, the record re-registered.
  const auto registrations = registrar->snapshot().size();
  auto r = run(tessaly_service::restart_discovery_service(host, rx));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  EXPECT_EQ(status().phase, "listening");
  EXPECT_GT(registrar->snapshot().size(), registrations);
  EXPECT_EQ(cast(), R"({"available":true,"bindIp":")" + self + R"(","signalingPath":"/cast/request","signalingPort":27181})");
  tessaly_service::stop(host);
}

// The four endpoints on the lab address itself, as the system lists them; a
// taken 27183 shifts the later ones; the stop frees them all.
TEST_F(Lab, ListenersOnTheLabAddressShiftAndAreFreed) {
  auto expect = [&](std::initializer_list<std::string> entries) {
    std::set<std::string> want;
    for (const auto& e : entries) want.insert(e.substr(0, 4) + self + ":" + e.substr(4));
    return want;
  };
  auto ours = [&] {
    // Only the receiver's ports: the fixture's own helpers may hold others.
    std::set<std::string> out;
    for (const auto& e : own_sockets()) {
      const auto port = std::stoi(e.substr(e.rfind(':') + 1));
      if (port >= 27180 && port <= 27216) out.insert(e);
    }
    return out;
  };
  ASSERT_TRUE(start());
  EXPECT_EQ(ours(), expect({"tcp 27181", "tcp 27183", "tcp 27184", "tcp 27185", "udp 27185"}));
  ASSERT_TRUE(run(commands::stop_receiver_with_state(host, rx)));
  EXPECT_TRUE(wait_for([&] { return ours().empty(); })) << ours().size();

  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address(self), 27183));
  ASSERT_TRUE(start());
  auto now = ours();
  now.erase("tcp " + self + ":27183");  // the test's own
  EXPECT_EQ(now, expect({"tcp 27181", "tcp 27184", "tcp 27185", "tcp 27186", "udp 27186"}));
  EXPECT_EQ(log.count("[Tidelink Receiver] listening on Wi-Fi interface " + self +
                      " (signaling 27181, video 27184, audio 27185, control 27186)"),
            1u);
  // The phone is told exactly these.
  Phone phone(true);
  auto reply = line_with(phone.run("negotiate " + self + " 27181"), "REPLY ");
  ASSERT_THAT(reply, StartsWith("REPLY 200 "));
  EXPECT_EQ(nlohmann::json::parse(reply.substr(10))["ports"].dump(), R"({"audio":27185,"control":27186,"video":27184})");
  phone.run("control");
  phone.next("FRAME HELLO");
  phone.run("hello");
  EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"type":"status_request"})");
  ASSERT_TRUE(run(commands::stop_receiver_with_state(host, rx)));
  EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"enabled":false,"type":"control_enable"})");
  EXPECT_EQ(phone.next("CONTROL_CLOSED"), "CONTROL_CLOSED");
  EXPECT_TRUE(wait_for([&] { return ours().size() == 1; }));  // only the test's 27183
}

}  // namespace
}  // namespace receiver::testing
