// Inside netlab only: the receiver on the lab address (the lab interface
// named as Wi-Fi), the fake phone and curl on the peer host, and the
// advertised service's manifest naming the receiver.
#include "core/lifecycle.hpp"
#include "discovery/services.hpp"
#include "discovery/tests/advertised_fixture.hpp"
#include "receiver/control_state.hpp"
#include "receiver/tests/phone_session.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <poll.h>

#include <cstdio>
#include <fstream>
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

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
std::size_t vm_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// True once the peer has closed `s` (readable with nothing to read), within `limit`.
bool closed_by_peer(tcp::socket& s, int limit_ms) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, limit_ms) <= 0) return false;
  char byte;
  return ::recv(s.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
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

  std::string remote_status() { return commands::get_receiver_remote_control_status(*rx)->dump(); }
  nlohmann::json remote(const char* key) { return nlohmann::json::parse(remote_status())[key]; }
  std::size_t open_connections() {
    std::lock_guard l(rx->control->mutex);
    return rx->control->open_peers.size();
  }
  // Negotiation, control connection and HELLO of the phone on the peer host,
  // with its accessibility service on and remote control switched on.
  void phone_in_control(Phone& phone) {
    auto reply = line_with(phone.run("negotiate " + self + " 27181"), "REPLY ");
    ASSERT_THAT(reply, StartsWith("REPLY 200 {"));
    ASSERT_EQ(nlohmann::json::parse(reply.substr(10))["status"], "accept") << reply;
    phone.run("control");
    EXPECT_THAT(phone.next("FRAME "), StartsWith("FRAME HELLO|role=tv"));
    phone.run("hello");
    EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"type":"status_request"})");
    phone.run(R"(send {"type":"control_status","accessibilityEnabled":true})");
    ASSERT_TRUE(wait_for([&] { return remote("accessibilityEnabled") == true; }));
    ASSERT_TRUE(commands::set_receiver_remote_control_enabled(*rx, true));
    EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"enabled":true,"type":"control_enable"})");
  }
  tcp::socket connect_from_self(asio::io_context& io, std::uint16_t port) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(self), 0));
    s.connect(tcp::endpoint(asio::ip::make_address(self), port));
    return s;
  }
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
  commands::set_window_opener([](host::Host&, bool) -> std::expected<void, std::string> { return {}; });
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

// A host of the LAN (here the desk itself) that negotiates while the phone
// casts is turned away; it reaches neither the phone's input nor the picture.
// Once the phone's session has ended the next phone is accepted.
TEST_F(Lab, AnotherHostCannotTakeOverAnActiveSession) {
  const auto media = make_media();
  ASSERT_TRUE(start());
  Phone phone(true);
  phone_in_control(phone);

  Phone intruder(false);
  intruder.run("source " + self);
  const std::string busy = R"({"message":"已有手机正在投屏，请等对方结束投屏后再试","protocolVersion":1,)"
                           R"("rejectReason":"receiver_busy","status":"reject"})";
  EXPECT_EQ(line_with(intruder.run("negotiate " + self + " 27181"), "REPLY "), "REPLY 200 " + busy);
  EXPECT_EQ(log.count("Tidelink 协商被拒：" + peer + " 正在投屏，拒绝来自 " + self + " 的协商（接收端忙）"), 1u);
  EXPECT_EQ(remote("error"), "已拒绝 " + self + " 的投屏请求：已有手机正在投屏，请等对方结束投屏后再试");
  EXPECT_EQ(remote("errorOperation"), "negotiation");
  // The intruder's control and video connections to the default ports are closed unserved.
  asio::io_context io;
  for (std::uint16_t port : {27185, 27183}) {
    auto s = connect_from_self(io, port);
    EXPECT_TRUE(closed_by_peer(s, 10'000)) << port;
  }

  // The phone keeps its session: what the user types goes to it alone, and its picture is whole.
  ASSERT_TRUE(commands::send_receiver_text(*rx, "my-secret-pin-1234", 5, std::nullopt, false, false));
  EXPECT_EQ(phone.next("FRAME "),
            R"(FRAME {"replaceAll":false,"seq":5,"submit":false,"text":"my-secret-pin-1234","type":"text"})");
  const auto sent = line_with(phone.run("video " + media.h264 + " 0"), "VIDEO_SENT ");
  ASSERT_FALSE(sent.empty());
  const auto n = std::stoul(sent.substr(11));
  EXPECT_TRUE(backend->wait([&](auto& b) { return b.video_frames == n; }));
  EXPECT_EQ(backend->read([](auto& b) { return hex64(b.video_hash); }), sent.substr(sent.rfind(' ') + 1));

  // The phone stops casting: its connections close, and the next phone is welcome.
  phone.run("close control");
  phone.run("close video");
  ASSERT_TRUE(wait_for([&] { return open_connections() == 0; }));
  const auto reply = line_with(intruder.run("negotiate " + self + " 27181"), "REPLY ");
  ASSERT_THAT(reply, StartsWith("REPLY 200 {"));
  EXPECT_EQ(nlohmann::json::parse(reply.substr(10))["status"], "accept");
  std::filesystem::remove_all(media.dir);
}

// Idle negotiation sockets of one host take no more than that host's share.
TEST_F(Lab, OneHostsIdleNegotiationsDoNotLockPhonesOut) {
  ASSERT_TRUE(start());
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 16; ++i) idle.push_back(connect_from_self(io, 27181));
  // Those beyond its share are closed at once.
  std::size_t closed = 0;
  EXPECT_TRUE(wait_for([&] {
    for (auto& s : idle)
      if (s.is_open() && closed_by_peer(s, 0)) {
        ++closed;
        s.close();
      }
    return closed >= 12;
  })) << closed;
  Phone phone(true);
  const auto reply = line_with(phone.run("negotiate " + self + " 27181"), "REPLY ");
  ASSERT_THAT(reply, StartsWith("REPLY 200 {"));
  EXPECT_EQ(nlohmann::json::parse(reply.substr(10))["status"], "accept");
}

// Deeply nested or oversized control frames are refused before they cost
// memory; the connection goes on after a nested one.
TEST_F(Lab, DeepAndHugeControlFramesCostNoMemory) {
  ASSERT_TRUE(start());
  Phone phone(true);
  phone_in_control(phone);
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from now
  const auto base = vm_kb("VmHWM");
  for (int i = 0; i < 8; ++i) phone.run("deep 65535");
  phone.run("send PING|t=9");
  EXPECT_THAT(phone.next("FRAME "), StartsWith("FRAME PONG|t=9|pt="));
  phone.run("deep 1048575");
  EXPECT_EQ(phone.next("CONTROL_CLOSED"), "CONTROL_CLOSED");
  EXPECT_TRUE(wait_for([&] { return log.count("): invalid control message length") == 1; }));
  EXPECT_LT(vm_kb("VmHWM") - std::min(base, vm_kb("VmHWM")), 16u * 1024) << base;
}

// A phone whose earlier control connection is still open (a Wi-Fi glitch)
// gets remote control back on its new one, and its PINGs keep their PONGs
// while either connection is open.
TEST_F(Lab, ReconnectedPhoneKeepsRemoteControlAndPongs) {
  ASSERT_TRUE(start());
  Phone phone(true);
  phone_in_control(phone);
  phone.run("udp PING|t=40");
  EXPECT_THAT(phone.next("UDP "), StartsWith("UDP PONG|t=40|pt="));

  phone.run("control");
  EXPECT_THAT(phone.next("FRAME2 "), StartsWith("FRAME2 HELLO|role=tv"));
  phone.run("hello");
  EXPECT_EQ(phone.next("FRAME2 "), R"(FRAME2 {"type":"status_request"})");
  phone.run(R"(send {"type":"control_status","accessibilityEnabled":true})");
  EXPECT_EQ(phone.next("FRAME2 "), R"(FRAME2 {"enabled":true,"type":"control_enable"})");
  EXPECT_EQ(remote("enabled"), true);
  ASSERT_TRUE(commands::send_receiver_touch_event(*rx, "down", 0.5, 0.25, 3));
  EXPECT_EQ(phone.next("FRAME2 "), R"(FRAME2 {"action":"down","seq":3,"type":"touch","x":0.5,"y":0.25})");

  // The newer connection ends; the first one is still open.
  phone.run("close control");
  EXPECT_EQ(phone.next("CONTROL2_CLOSED"), "CONTROL2_CLOSED");
  ASSERT_TRUE(wait_for([&] { return remote("connected") == false; }));
  phone.run("udp PING|t=41");
  EXPECT_THAT(phone.next("UDP "), StartsWith("UDP PONG|t=41|pt="));
}

// A second video or audio connection from the phone's address (stale, or
// garbage) leaves the stream in progress alone; one that comes after the
// first has gone quiet takes over.
TEST_F(Lab, SecondMediaConnectionCannotHurtTheStream) {
  const auto media = make_media();
  rx->hooks.limits.media_takeover = std::chrono::hours(1);
  ASSERT_TRUE(start());
  Phone phone(true);
  ASSERT_THAT(line_with(phone.run("negotiate " + self + " 27181"), "REPLY "), StartsWith("REPLY 200 {\"ports\""));

  const auto sent = line_with(phone.run("video " + media.h264 + " 0"), "VIDEO_SENT ");
  ASSERT_FALSE(sent.empty());
  const auto n = std::stoul(sent.substr(11));
  const auto hash = sent.substr(sent.rfind(' ') + 1);
  ASSERT_TRUE(backend->wait([&](auto& b) { return b.video_frames == n; }));
  const auto asent = line_with(phone.run("audio " + media.aac + " 0"), "AUDIO_SENT ");
  ASSERT_FALSE(asent.empty());
  const auto an = std::stoul(asent.substr(11));
  ASSERT_TRUE(backend->wait([&](auto& b) { return b.audio_frames == an && b.configs == 1; }));

  // Well-framed garbage on new connections, the first ones still open.
  phone.run("synth_video 30 2000");
  phone.run("close video");
  EXPECT_TRUE(wait_for([&] { return log.count("Video client disconnected: " + peer) == 1; }));
  phone.run("media_raw audio 03000000000000000000000006" "00000000" "ffff");
  EXPECT_TRUE(wait_for([&] { return log.count("Audio client disconnected: " + peer) == 1; }));
  EXPECT_EQ(log.count("[Tidelink Receiver] ignoring video from " + peer), 1u);
  EXPECT_EQ(log.count("[Tidelink Receiver] ignoring audio from " + peer), 1u);
  EXPECT_EQ(backend->read([](auto& b) { return b.video_frames; }), n);
  EXPECT_EQ(backend->read([](auto& b) { return hex64(b.video_hash); }), hash);
  EXPECT_EQ(backend->read([](auto& b) { return b.configs; }), 1);
  EXPECT_EQ(backend->read([](auto& b) { return b.audio_frames; }), an);

  // With a short take-over time, a phone that reconnects after its first
  // connection went quiet is shown.
  ASSERT_TRUE(run(commands::stop_receiver_with_state(host, rx)));
  rx->hooks.limits.media_takeover = std::chrono::milliseconds(200);
  ASSERT_TRUE(start());
  Phone again(true);
  ASSERT_THAT(line_with(again.run("negotiate " + self + " 27181"), "REPLY "), StartsWith("REPLY 200 {\"ports\""));
  ASSERT_FALSE(line_with(again.run("video " + media.h264 + " 10"), "VIDEO_SENT ").empty());
  ASSERT_TRUE(backend->wait([&](auto& b) { return b.video_frames == 10; }));
  again.run("sleep 400");  // longer than the take-over time: the first connection is quiet
  ASSERT_FALSE(line_with(again.run("video " + media.h264 + " 0"), "VIDEO_SENT ").empty());
  EXPECT_TRUE(backend->wait([&](auto& b) { return b.video_frames == 10 + n; }));
  EXPECT_EQ(log.count("takes over from a connection that went quiet"), 1u);
  std::filesystem::remove_all(media.dir);
}

}  // namespace
}  // namespace receiver::testing
