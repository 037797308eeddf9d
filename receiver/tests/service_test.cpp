// The receiver service over loopback: status publishing, the start's
// failures and port choice, overlapping starts, and a whole phone session
// driven by the fake phone (negotiation, HELLO, PING over TCP and UDP, video
// and audio frames into the backend, refusals, the stop).
#include "receiver/tests/phone_session.hpp"
#include "receiver/watchdog.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>

#include <algorithm>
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
  // The page gets the keys in the record's own order.
  EXPECT_EQ(status_event_texts()[1], R"({"phase":"listening","label":"等待手机连接 · 127.0.0.1:)" + std::to_string(port) +
                                         R"(","bindIp":"127.0.0.1","signalingPort":)" + std::to_string(port) +
                                         R"(,"ssid":"LabNet","connected":false,"error":null})");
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
  commands::set_window_opener([&](host::Host&, bool) -> std::expected<void, std::string> {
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

// Only a connection that never said HELLO is closed at the deadline: one
// whose HELLO failed stays, and may say HELLO again.
TEST_F(Service, ControlConnectionWithoutHelloIsClosed) {
  rx->hooks.limits.hello_deadline = std::chrono::milliseconds(300);
  ASSERT_TRUE(start());
  Phone phone(false);
  auto reply = line_with(phone.run("negotiate 127.0.0.1 " + std::to_string(signaling_port())), "REPLY ");
  const auto doc = nlohmann::json::parse(reply.substr(10));
  const auto port = doc["ports"]["control"].get<std::uint16_t>();
  asio::io_context io;
  auto read_frame = [](tcp::socket& s) {
    std::array<std::uint8_t, 4> head{};
    asio::read(s, asio::buffer(head));
    std::string text((std::uint32_t(head[2]) << 8) | head[3], '\0');
    asio::read(s, asio::buffer(text));
    return text;
  };
  auto write_frame = [](tcp::socket& s, const std::string& text) {
    const std::array<std::uint8_t, 4> head{0, 0, std::uint8_t(text.size() >> 8), std::uint8_t(text.size())};
    asio::write(s, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(text)});
  };
  tcp::socket failed(io);
  failed.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_EQ(read_frame(failed), "HELLO|role=tv|transport=tcp_multi_port|control=" + std::to_string(port));
  write_frame(failed, "HELLO|sessionId=riftcast_dt_0");
  EXPECT_EQ(read_frame(failed), R"({"message":"session authentication failed","type":"control_error"})");

  // Connected after it, so its deadline ends later.
  tcp::socket silent(io);
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  EXPECT_EQ(read_frame(silent), "HELLO|role=tv|transport=tcp_multi_port|control=" + std::to_string(port));
  boost::system::error_code ec;
  char byte;
  asio::read(silent, asio::buffer(&byte, 1), ec);  // waits for the close
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(wait_for([&] { return log.count("sent no HELLO in time") == 1; }));

  write_frame(failed, "PING|t=5");
  EXPECT_THAT(read_frame(failed), StartsWith("PONG|t=5|pt="));
}

// The window's remote-control commands, each against the fake phone's control
// connection: preconditions, the messages the phone reads, and their order.
TEST_F(Service, RemoteControlCommandsReachThePhone) {
  auto& r = *rx;
  auto status = [&] { return commands::get_receiver_remote_control_status(r)->dump(); };
  EXPECT_EQ(status(), R"({"connected":false,"authenticated":false,"enabled":false,"accessibilityEnabled":false,)"
                      R"("imeEnabled":false,"imeSelected":false,"textState":null,"textStateRevision":0,"error":null,)"
                      R"("errorOperation":null,"lastTouchSeq":0,"lastTouchStatus":""})");
  const std::string not_ready = "手机反控通道尚未就绪，请重新开始镜像";
  EXPECT_EQ(commands::set_receiver_remote_control_enabled(r, true).error(), not_ready);
  EXPECT_EQ(commands::set_receiver_remote_control_enabled(r, false).error(), not_ready);
  // An empty draft is nothing to send, whatever the state.
  EXPECT_TRUE(commands::send_receiver_text(r, "", 1, std::nullopt, false, true));

  ASSERT_TRUE(start());
  Phone phone(false);
  phone.run("negotiate 127.0.0.1 " + std::to_string(signaling_port()));
  phone.run("control");
  phone.next("FRAME HELLO");
  // Connected, not yet through the HELLO: still not ready, and nothing is sent.
  ASSERT_TRUE(wait_for([&] { return nlohmann::json::parse(status())["connected"] == true; }));
  EXPECT_EQ(commands::set_receiver_remote_control_enabled(r, false).error(), not_ready);
  phone.run("hello");
  EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"type":"status_request"})");
  EXPECT_EQ(commands::set_receiver_remote_control_enabled(r, true).error(), "请先在手机上开启“青禾反控辅助服务”");

  const struct {
    const char* what;
    std::function<common::Outcome()> call;
    std::string error;
  } refused[] = {
      {"touch while off", [&] { return commands::send_receiver_touch_event(r, "down", 0.5, 0.5, 1); }, "反控尚未开启"},
      {"key while off", [&] { return commands::send_receiver_key(r, "back", 1); }, "反控尚未开启"},
      {"text while off", [&] { return commands::send_receiver_text(r, "x", 1, std::nullopt, false, false); }, "反控尚未开启"},
      {"capital action", [&] { return commands::send_receiver_touch_event(r, "Down", 0.5, 0.5, 1); }, "无效的触摸动作"},
      {"unknown key", [&] { return commands::send_receiver_key(r, "menu", 1); }, "无效的按键"},
  };
  for (const auto& c : refused) {
    auto out = c.call();
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), c.error) << c.what;
  }

  phone.run(R"(send {"type":"control_status","accessibilityEnabled":true,"imeEnabled":true,"imeSelected":false})");
  ASSERT_TRUE(wait_for([&] { return nlohmann::json::parse(status())["accessibilityEnabled"] == true; }));
  ASSERT_TRUE(commands::set_receiver_remote_control_enabled(r, true));
  EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"enabled":true,"type":"control_enable"})");
  EXPECT_EQ(log.count("[Tidelink Control] set remote enabled=true connected=true authenticated=true "
                      "accessibility_enabled=true"),
            1u);

  const struct {
    std::function<common::Outcome()> call;
    std::string frame;
  } sent[] = {
      {[&] { return commands::send_receiver_touch_event(r, "down", 1.7, -0.2, 7); },
       R"({"action":"down","seq":7,"type":"touch","x":1.0,"y":0.0})"},
      {[&] { return commands::send_receiver_touch_event(r, "move", 0.25, 0.5, 8); },
       R"({"action":"move","seq":8,"type":"touch","x":0.25,"y":0.5})"},
      {[&] { return commands::send_receiver_touch_event(r, "up", 0.25, 0.5, 9); },
       R"({"action":"up","seq":9,"type":"touch","x":0.25,"y":0.5})"},
      {[&] { return commands::send_receiver_key(r, "home", 10); }, R"({"key":"home","seq":10,"type":"key"})"},
      {[&] { return commands::send_receiver_text(r, "你好", 11, -3, false, true); },
       R"({"cursor":0,"replaceAll":false,"seq":11,"submit":true,"text":"你好","type":"text"})"},
      {[&] { return commands::send_receiver_text(r, "", 12, std::nullopt, true, false); },
       R"({"replaceAll":true,"seq":12,"submit":false,"text":"","type":"text"})"},
  };
  for (const auto& c : sent) {
    ASSERT_TRUE(c.call()) << c.frame;
    EXPECT_EQ(phone.next("FRAME "), "FRAME " + c.frame);
  }
  // The log shows the values as the page gave them; moves are not logged.
  EXPECT_EQ(log.count("[Tidelink Control] sending touch seq=7 action=down x=1.7000 y=-0.2000"), 1u);
  EXPECT_EQ(log.count("action=move"), 0u);
  EXPECT_EQ(log.count("[Tidelink Control] sending key seq=10 key=home"), 1u);

  // Switching off lifts the finger first, on the same queue.
  ASSERT_TRUE(commands::set_receiver_remote_control_enabled(r, false));
  EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"action":"cancel","seq":0,"type":"touch","x":0,"y":0})");
  EXPECT_EQ(phone.next("FRAME "), R"(FRAME {"enabled":false,"type":"control_enable"})");
  EXPECT_EQ(nlohmann::json::parse(status())["enabled"], false);

  // Back on, then the phone's connection ends: the send fails and says why.
  ASSERT_TRUE(commands::set_receiver_remote_control_enabled(r, true));
  phone.next("FRAME ");
  phone.run("close control");
  ASSERT_TRUE(wait_for([&] {
    auto k = commands::send_receiver_key(r, "back", 13);
    return !k && (k.error() == "手机控制通道尚未连接" || k.error() == "手机控制通道已断开" || k.error() == "反控尚未开启");
  }));
}

// Mute: the user's choice applies to the backend, a hidden window mutes it
// without changing the choice, showing the window applies the choice again.
TEST_F(Service, MuteFollowsTheChoiceAndTheWindow) {
  ASSERT_TRUE(commands::set_receiver_muted(*rx, true));  // no backend yet: only the choice
  ASSERT_TRUE(start());
  auto muted = [&] { return backend->read([](auto& b) { return b.muted; }); };
  EXPECT_EQ(muted(), std::optional<bool>(true));
  ASSERT_TRUE(commands::set_receiver_muted(*rx, false));
  EXPECT_EQ(muted(), std::optional<bool>(false));
  commands::mute_receiver_audio(rx);
  EXPECT_EQ(muted(), std::optional<bool>(true));
  EXPECT_FALSE(commands::RECEIVER_USER_MUTED.load());
  commands::restore_receiver_audio(rx);
  EXPECT_EQ(muted(), std::optional<bool>(false));
}

// The focus grab brings a minimised window back but leaves one the user hid
// hidden, and says when the window system refused the focus.
TEST_F(Service, FocusGrabKeepsAHiddenWindowHiddenAndReportsFailure) {
  EXPECT_EQ(commands::grab_receiver_window_focus(host).error(), "phone receiver window is not available");
  auto& windows = host.fake_windows;
  host::WindowSpec spec;
  spec.label = "phone-receiver-window";
  ASSERT_TRUE(windows.create(spec));
  {
    std::lock_guard l(windows.mutex);
    auto* w = windows.get("phone-receiver-window");
    w->visible = false;
    w->minimized = true;
  }
  ASSERT_TRUE(commands::grab_receiver_window_focus(host));
  {
    std::lock_guard l(windows.mutex);
    auto* w = windows.get("phone-receiver-window");
    EXPECT_FALSE(w->visible);
    EXPECT_FALSE(w->minimized);
    EXPECT_TRUE(w->focused);
  }
  windows.refuse_focus = "focus refused";
  EXPECT_EQ(commands::grab_receiver_window_focus(host).error(), "focus refused");
}

TEST_F(Service, VideoSizeFollowsTheBackend) {
  EXPECT_EQ(run(commands::get_receiver_video_size(rx))->dump(), "null");
  ASSERT_TRUE(start());
  EXPECT_EQ(run(commands::get_receiver_video_size(rx))->dump(), "null");
  backend->set_video_content_bounds(media::VideoContentBounds{1080, 2400, 0, 120, 1080, 2160});
  EXPECT_EQ(run(commands::get_receiver_video_size(rx))->dump(),
            R"({"frameWidth":1080,"frameHeight":2400,"contentX":0,"contentY":120,"contentWidth":1080,"contentHeight":2160})");
}

// ---- the network watchdog -------------------------------------------------------------------------

discovery::NetworkAdapter connected(const std::string& name, const std::string& ip, const std::string& type = "ethernet",
                                    const std::string& status = "connected") {
  auto a = adapter(name, type, ip);
  a.status = status;
  return a;
}

TEST(NetworkSignature, ConnectedAdaptersWithAnAddressSorted) {
  const struct {
    std::vector<discovery::NetworkAdapter> adapters;
    std::string signature, wifi;
  } cases[] = {
      {{}, "", ""},
      {{connected("Wi-Fi", "10.0.0.5", "wifi"), connected("Ethernet", "10.0.1.2")},
       "Ethernet:10.0.1.2,Wi-Fi:10.0.0.5", "10.0.0.5"},
      // Disconnected or address-less adapters are left out; the Wi-Fi address ignores the status.
      {{connected("Ethernet", "10.0.1.2", "ethernet", "disconnected"), connected("Wi-Fi", "", "wifi"),
        connected("Wi-Fi", "10.0.0.9", "wifi", "disconnected")},
       "", ""},
      {{connected("Wi-Fi", "10.0.0.9", "wifi", "disconnected")}, "", "10.0.0.9"},
      // Duplicates stay; the first Wi-Fi in list order wins.
      {{connected("b", "1.1.1.1", "wifi"), connected("a", "2.2.2.2", "wifi"), connected("b", "1.1.1.1")},
       "a:2.2.2.2,b:1.1.1.1,b:1.1.1.1", "1.1.1.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::network_signature(c.adapters), c.signature);
    EXPECT_EQ(commands::current_wifi_ip(c.adapters), c.wifi);
  }
}

TEST(NetworkWatch, AChangeSettlesOnTheSecondEqualRead) {
  LogCapture log;
  commands::NetworkWatch w;
  struct Read {
    std::string signature;
    int settles;  // -1 none, 0 a later settlement, 1 the first one
  };
  const Read reads[] = {
      {"A", -1}, {"B", -1},  // a first value that changes at once is not taken
      {"B", 1},              // two equal reads: the first settlement
      {"B", -1},             // steady
      {"C", -1}, {"B", -1},  // back before seen twice: forgotten
      {"C", -1}, {"D", -1}, {"D", 0},  // the newest candidate counts
      {"", -1}, {"", 0},               // no adapter at all is a signature too
  };
  int i = 0;
  for (const auto& r : reads) {
    const auto s = w.observe(r.signature);
    EXPECT_EQ(s ? int(s->first) : -1, r.settles) << "read " << i;
    ++i;
  }
  EXPECT_EQ(w.committed(), std::optional<std::string>(""));
  EXPECT_FALSE(w.candidate());
  EXPECT_EQ(log.count("[NetworkWatch] 网络签名初始化 old=[-] new=[B]"), 1u);
  EXPECT_EQ(log.count("[NetworkWatch] 网络签名变化 old=[B] new=[D]"), 2u);  // waiting, then settled
  EXPECT_EQ(log.count("[NetworkWatch] 网络签名变化 old=[B] new=[D]（等待稳定）"), 1u);
  EXPECT_EQ(log.count("[NetworkWatch] 网络签名变化 old=[B] new=[C]（等待稳定）"), 2u);
  EXPECT_EQ(log.count("[NetworkWatch] 网络签名变化 old=[D] new=[]（等待稳定）"), 1u);
  EXPECT_EQ(log.count("new=[A]"), 0u);  // nothing committed yet: silent
}

// The watchdog task over loopback: it starts a service that is down, moves a
// running one to the new Wi-Fi address once the change was read twice, and
// stops it when Wi-Fi goes away.
TEST_F(Service, WatchdogFollowsTheWifiAddress) {
  // Shared with the watchdog, which runs on until the host ends.
  struct Network {
    std::mutex m;
    std::vector<discovery::NetworkAdapter> now{connected("Wi-Fi", "127.0.0.1", "wifi")};
    int reads = 0;
  };
  auto net = std::make_shared<Network>();
  rx->hooks.adapters = [net] {
    std::lock_guard l(net->m);
    ++net->reads;
    return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(net->now);
  };
  rx->hooks.watchdog_period = std::chrono::milliseconds(100);
  auto set = [&](std::vector<discovery::NetworkAdapter> a) {
    std::lock_guard l(net->m);
    net->now = std::move(a);
    net->reads = 0;
  };
  auto read_count = [&] {
    std::lock_guard l(net->m);
    return net->reads;
  };
  asio::co_spawn(host.executor(), commands::run_network_watchdog(host), asio::detached);
  // Down at launch: the first settlement brings it up.
  ASSERT_TRUE(wait_for([&] { return status().phase == "listening"; }));
  // The start publishes "listening" before it returns and the line is logged.
  ASSERT_TRUE(wait_for([&] { return log.count("[NetworkWatch] 接收服务此前未运行，已随网络变化自愈拉起") > 0; }));
  EXPECT_EQ(log.count("[NetworkWatch] 接收服务此前未运行，已随网络变化自愈拉起"), 1u);
  EXPECT_EQ(status().bind_ip, "127.0.0.1");

  set({connected("Wi-Fi", "127.0.0.2", "wifi")});
  ASSERT_TRUE(wait_for([&] { return status().bind_ip == std::optional<std::string>("127.0.0.2"); }));
  const std::string drift = "[NetworkWatch] Wi-Fi 绑定 IP 漂移 bound=Some(\"127.0.0.1\") current=\"127.0.0.2\"，重启接收服务";
  EXPECT_EQ(log.count(drift), 1u);
  // Seen once, the change was left alone: the restart came after the read that
  // only noted it. Read from the log's order, since the next read is due 100 ms later
  // and this thread may well wake after it.
  {
    const auto lines = log.lines();
    const auto at = [&](std::string_view part) {
      return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    ASSERT_NE(at("（等待稳定）"), lines.end());
    EXPECT_LT(at("（等待稳定）"), at(drift));
  }
  EXPECT_TRUE(wait_for([&] { return log.count("[NetworkWatch] 接收服务已按新网络重启，状态已推送") == 1; }));
  EXPECT_EQ(status().phase, "listening");

  // Another adapter comes up beside the same Wi-Fi: settled, nothing restarted.
  const auto restarts = log.count("listening on Wi-Fi interface");
  set({connected("Wi-Fi", "127.0.0.2", "wifi"), connected("Ethernet", "127.0.0.3")});
  ASSERT_TRUE(wait_for([&] { return log.count("网络签名变化 old=[Wi-Fi:127.0.0.2] new=[Ethernet:127.0.0.3,Wi-Fi:127.0.0.2]") == 2; }));
  ASSERT_TRUE(wait_for([&] { return read_count() >= 3; }));
  EXPECT_EQ(log.count("listening on Wi-Fi interface"), restarts);

  // Wi-Fi gone: stopped, and the start fails; it stays down until Wi-Fi returns.
  set({connected("Ethernet", "127.0.0.3")});
  ASSERT_TRUE(wait_for([&] { return log.count("[NetworkWatch] 接收服务按新网络重启失败: 未检测到可用的 Wi-Fi 网卡，直投接收服务未启动") == 1; }));
  EXPECT_EQ(status().phase, "failed");
  ASSERT_TRUE(wait_for([&] { return read_count() >= 3; }));
  EXPECT_EQ(status().phase, "failed");
}

}  // namespace
}  // namespace receiver::testing
