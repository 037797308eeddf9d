// The receiver service over loopback: status publishing, the start's
// failures and port choice, overlapping starts, and a whole phone session
// driven by the fake phone (negotiation, HELLO, PING over TCP and UDP, video
// and audio frames into the backend, refusals, the stop).
#include "receiver/tests/phone_session.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>

#include <filesystem>

namespace receiver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tcp = asio::ip::tcp;

// Replies keep the record's own field order.
const char* kDefaultStatus =
    R"({"phase":"stopped","label":"未启动","bindIp":null,"signalingPort":null,"ssid":null,"connected":false,"error":null})";

using Service = ServiceFixture;

TEST_F(Service, StatusFollowsTheRun) {
  auto initial = run(commands::get_receiver_status(rx));
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->dump(), kDefaultStatus);
  EXPECT_EQ(commands::to_json(commands::ReceiverStatus{}).dump(),
            R"({"phase":"stopped","label":"未启动","bindIp":null,"signalingPort":null,"ssid":null,"connected":false,"error":null})");
  EXPECT_TRUE(status_events().empty());

  ASSERT_TRUE(start());
  const auto port = signaling_port();
  ASSERT_NE(port, 0);
  auto events = status_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "starting");
  EXPECT_EQ(events[0]["label"], "启动中");
  EXPECT_EQ(events[1].dump(), R"({"bindIp":"127.0.0.1","connected":false,"error":null,"label":"等待手机连接 · 127.0.0.1:)" +
                                  std::to_string(port) + R"(","phase":"listening","signalingPort":)" +
                                  std::to_string(port) + R"(,"ssid":"LabNet"})");
  EXPECT_EQ(nlohmann::json::parse(run(commands::get_receiver_status(rx))->dump()), events[1]);
  {
    std::lock_guard l(rx->mutex);
    EXPECT_TRUE(rx->running);
    EXPECT_EQ(rx->service_tasks.size(), 7u);
  }
  EXPECT_EQ(backend->read([](auto& b) { return b.muted; }), std::optional<bool>(false));
  EXPECT_EQ(log.count("[Tidelink Receiver] GStreamer runtime configured: {\"mode\":\"non_windows\"}"), 1u);

  // A second start changes and publishes nothing.
  ASSERT_TRUE(start());
  EXPECT_EQ(status_events().size(), 2u);

  ASSERT_TRUE(run(commands::stop_receiver_with_state(host, rx)));
  events = status_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2], nlohmann::json::parse(kDefaultStatus));
  EXPECT_TRUE(backend->wait([](auto& b) { return b.stops == 1; }));
  EXPECT_TRUE(wait_for([&] { return log.count("playback backend stopped after disconnect") == 1; }));
  // A stop while stopped: nothing.
  ASSERT_TRUE(run(commands::stop_receiver_with_state(host, rx)));
  EXPECT_EQ(status_events().size(), 3u);

  // The tray mirrors each label through the main thread.
  host.drain_main();
}

TEST_F(Service, StartWithoutWifiFails) {
  const struct {
    std::function<std::expected<std::vector<discovery::NetworkAdapter>, std::string>()> adapters;
    std::string error;
  } cases[] = {
      {[] { return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(std::unexpected("boom")); },
       "读取网络适配器失败: boom"},
      {[] {
         return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(
             std::vector<discovery::NetworkAdapter>{adapter("Ethernet", "ethernet", "127.0.0.1")});
       },
       "未检测到可用的 Wi-Fi 网卡，直投接收服务未启动"},
  };
  for (const auto& c : cases) {
    rx->hooks.adapters = c.adapters;
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(run(commands::get_receiver_status(rx))->dump(),
              R"({"phase":"failed","label":"启动失败（无 Wi-Fi）","bindIp":null,"signalingPort":null,"ssid":null,"connected":false,"error":")" +
                  c.error + R"("})");
    EXPECT_FALSE(backend);  // nothing created, nothing bound
  }
}

// A free run of ports on 127.0.0.1 for the tests that need fixed bases.
std::uint16_t free_base(std::uint16_t span) {
  asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto base = probe.local_endpoint().port();
    probe.close();
    if (base > 65535 - span) continue;
    bool ok = true;
    for (std::uint16_t p = base; p < base + span && ok; ++p) {
      boost::system::error_code ec;
      tcp::acceptor a(io);
      a.open(tcp::v4(), ec);
      a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p), ec);
      ok = !ec;
    }
    if (ok) return base;
  }
  return 0;
}

TEST_F(Service, TakenPortsShiftTheListeners) {
  const auto base = free_base(40);
  ASSERT_NE(base, 0);
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), base));
  tcp::acceptor taken_signal(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), base + 38));
  auto& h = rx->hooks;
  h.signaling_ports = {static_cast<std::uint16_t>(base + 38), static_cast<std::uint16_t>(base + 39)};
  h.video_base_port = base;
  h.audio_base_port = base + 1;
  h.control_base_port = base + 2;
  ASSERT_TRUE(start());
  EXPECT_EQ(signaling_port(), base + 39);
  EXPECT_THAT(status().label, HasSubstr(":" + std::to_string(base + 39)));
  EXPECT_EQ(log.count("(signaling " + std::to_string(base + 39) + ", video " + std::to_string(base + 1) + ", audio " +
                      std::to_string(base + 2) + ", control " + std::to_string(base + 3) + ")"),
            1u);
}

TEST_F(Service, SignalingPortsTakenFailTheStart) {
  const auto base = free_base(2);
  ASSERT_NE(base, 0);
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), base));
  tcp::acceptor b(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), base + 1));
  rx->hooks.signaling_ports = {base, static_cast<std::uint16_t>(base + 1)};
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("信令端口 27181/27180 均被占用，手机将无法连接，请关闭占用端口的程序后重试（"));
  const auto s = status();
  EXPECT_EQ(s.phase, "failed");
  EXPECT_EQ(s.label, "启动失败（端口被占用）");
  EXPECT_EQ(s.bind_ip, "127.0.0.1");
  EXPECT_FALSE(s.signaling_port);
  std::lock_guard l(rx->mutex);
  EXPECT_FALSE(rx->running);
  EXPECT_TRUE(rx->media_backend);  // installed, and left so
}

TEST_F(Service, OverlappingStartsGiveOneService) {
  auto a = asio::co_spawn(host.executor(), commands::start_receiver_with_state(host, rx), asio::use_future);
  auto b = asio::co_spawn(host.executor(), commands::start_receiver_with_state(host, rx), asio::use_future);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  std::size_t listening = 0;
  for (auto& e : status_events()) listening += e["phase"] == "listening";
  EXPECT_EQ(listening, 1u);
  EXPECT_EQ(log.count("[Tidelink Receiver] listening on Wi-Fi interface"), 1u);
}

TEST_F(Service, PhoneSessionOverLoopback) {
  const auto media = make_media();
  ASSERT_TRUE(start());
  Phone phone(false);
  phone_session(*this, phone, media, [&] {
    // A host that did not negotiate gets no channel; the phone's session is untouched.
    const auto out = phone.run("media_raw video 00 127.0.0.2");
    EXPECT_TRUE(has_line(out, "VIDEO_CLOSED") || has_line(out, "VIDEO_REFUSED")) << out.front();
    EXPECT_TRUE(wait_for([&] { return log.count("Refused video connection from 127.0.0.2") == 1; }));
  });
  std::filesystem::remove_all(media.dir);
}

TEST_F(Service, MoreThanSixteenWaitingSessionsDoNotEndTheSessionTask) {
  std::mutex gate;
  std::unique_lock hold(gate);
  std::atomic<bool> entered{false};
  commands::set_window_opener([&](core::Host&, bool) -> std::expected<void, std::string> {
    entered = true;
    std::lock_guard pass(gate);  // the first opening waits while the test holds the gate
    return {};
  });
  ASSERT_TRUE(start());
  Phone phone(false);
  const auto port = std::to_string(signaling_port());
  phone.run("negotiate 127.0.0.1 " + port);
  ASSERT_TRUE(wait_for([&] { return entered.load(); }));
  for (int i = 0; i < 19; ++i) phone.run("negotiate 127.0.0.1 " + port);
  hold.unlock();
  // The first session, then the 16 newest; three were lost on the way.
  EXPECT_TRUE(backend->wait([](auto& b) { return b.plays == 17; }));
  EXPECT_EQ(log.count("[Tidelink Receiver] 3 session announcements were missed"), 1u);
  phone.run("negotiate 127.0.0.1 " + port);
  EXPECT_TRUE(backend->wait([](auto& b) { return b.plays == 18; }));
}

// Raw connections from this test: the second video connection's end does
// not say "listening" while the first still streams.
TEST_F(Service, StatusStaysConnectedWhileAnyVideoConnectionIsOpen) {
  ASSERT_TRUE(start());
  Phone phone(false);
  auto reply = line_with(phone.run("negotiate 127.0.0.1 " + std::to_string(signaling_port())), "REPLY ");
  const auto doc = nlohmann::json::parse(reply.substr(10));
  const auto video_port = doc["ports"]["video"].get<std::uint16_t>();
  ASSERT_TRUE(backend->wait([](auto& b) { return b.plays == 1; }));  // the session played first
  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), video_port);
  tcp::socket first(io), second(io);
  first.connect(ep);
  ASSERT_TRUE(wait_for([&] { return status().phase == "connected"; }));
  second.connect(ep);
  ASSERT_TRUE(wait_for([&] { return log.count("Video client connected: ") == 2; }));
  const auto events_before = status_events().size();
  second.close();
  ASSERT_TRUE(wait_for([&] { return log.count("Video client disconnected: ") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status().phase, "connected");
  // A late event of the connections themselves may still arrive; none says "listening".
  const auto after = status_events();
  for (std::size_t i = events_before; i < after.size(); ++i) EXPECT_NE(after[i]["phase"], "listening") << i;
  first.close();
  EXPECT_TRUE(wait_for([&] { return status().phase == "listening"; }));
  EXPECT_EQ(status_events().back()["label"], "等待手机连接 · 127.0.0.1");
  EXPECT_EQ(backend->read([](auto& b) { return b.plays; }), 1);  // the session played; the watcher did not again
}

TEST_F(Service, ControlConnectionWithoutHelloIsClosed) {
  rx->hooks.limits.hello_deadline = std::chrono::milliseconds(300);
  ASSERT_TRUE(start());
  Phone phone(false);
  auto reply = line_with(phone.run("negotiate 127.0.0.1 " + std::to_string(signaling_port())), "REPLY ");
  const auto doc = nlohmann::json::parse(reply.substr(10));
  const auto port = doc["ports"]["control"].get<std::uint16_t>();
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::array<char, 4> head{};
  asio::read(s, asio::buffer(head));
  const auto n = (std::uint32_t(std::uint8_t(head[2])) << 8) | std::uint8_t(head[3]);
  std::string greeting(n, '\0');
  asio::read(s, asio::buffer(greeting));
  EXPECT_EQ(greeting, "HELLO|role=tv|transport=tcp_multi_port|control=" + std::to_string(port));
  boost::system::error_code ec;
  char byte;
  asio::read(s, asio::buffer(&byte, 1), ec);  // waits for the close
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(wait_for([&] { return log.count("sent no valid HELLO in time") == 1; }));
}

}  // namespace
}  // namespace receiver::testing
