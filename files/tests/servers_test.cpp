// The media-share and file-transfer servers on loopback: settings files and
// the credential store, lifecycles with their failures and rollbacks, the
// tray, the receive switch, the clear command and the discovery replies.
#include "common/json_text.hpp"
#include "core/tests/fake_host.hpp"
#include "files/address_watch.hpp"
#include "files/discovery_responder.hpp"
#include "files/media_server.hpp"
#include "files/tests/memory_credentials.hpp"
#include "tests/support/file_io.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace files;
using nlohmann::json;

namespace {

using test_support::read_file;
using test_support::write_file;

using files::testing::MemoryCredentials;

// An mDNS registrar that records what is registered and can be told to fail.
struct RecordingRegistrar : discovery::mdns::Registrar {
  struct Shared {
    std::mutex m;
    std::vector<discovery::mdns::ServiceRecord> live;
    int shutdowns = 0;
    std::optional<std::string> fail_register;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  struct Resp : discovery::mdns::Responder {
    std::shared_ptr<Shared> s;
    std::optional<std::string> name;
    std::expected<void, std::string> register_service(const discovery::mdns::ServiceRecord& r) override {
      std::lock_guard l(s->m);
      if (s->fail_register) return std::unexpected(*s->fail_register);
      s->live.push_back(r);
      name = r.instance_name;
      return {};
    }
    void shutdown() override {
      std::lock_guard l(s->m);
      ++s->shutdowns;
      std::erase_if(s->live, [&](auto& r) { return name && r.instance_name == *name; });
    }
  };
  std::expected<std::unique_ptr<discovery::mdns::Responder>, std::string> create_responder() override {
    auto r = std::make_unique<Resp>();
    r->s = shared;
    return r;
  }
};

template <class A>
auto run(core::fakes::FakeHost& host, A&& aw) {
  return asio::co_spawn(host.executor(), std::forward<A>(aw), asio::use_future).get();
}

bool tcp_accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

bool udp_free(std::uint16_t port) {
  asio::io_context io;
  return bind_discovery_socket(io, port, "127.0.0.1").has_value();
}

// One probe to 127.0.0.1:port; the reply text, or nothing within 2 s.
std::optional<std::string> probe(std::uint16_t port, const std::string& text) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  timeval tv{2, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  s.send_to(asio::buffer(text), {asio::ip::make_address("127.0.0.1"), port});
  // Asio's blocking receive ignores SO_RCVTIMEO; the system call honours it.
  char buf[2048];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(s.native_handle(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  EXPECT_EQ(ntohs(from.sin_port), port);
  return std::string(buf, static_cast<std::size_t>(n));
}

class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-servers-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    set_listen_address("127.0.0.1");
    creds = std::make_shared<MemoryCredentials>();
    set_credential_store(creds);
    mdns = std::make_shared<RecordingRegistrar>();
    discovery::mdns::set_registrar(mdns);
  }
  void TearDown() override {
    (void)run(host, host.state<MediaServerState>().stop());
    (void)run(host, host.state<TransferServerState>().stop());
    discovery::mdns::set_registrar(nullptr);
    set_credential_store(nullptr);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path home() const { return home_; }
  fs::path data_dir() const { return home_ / ".local/share" / "tv.brellin.tessaly.cast.pc"; }

  fs::path home_;
  std::shared_ptr<MemoryCredentials> creds;
  std::shared_ptr<RecordingRegistrar> mdns;
  core::fakes::FakeHost host;
};

}  // namespace

// ---- the media-share settings file -------------------------------------------------------

// A server's end wakes the coroutine waiting for it with a post from the
// server's own thread, and the waiter's context may be destroyed as soon as
// that coroutine is done (a stop awaited at shutdown). A post still finishing
// inside the destroyed context is caught by ThreadSanitizer; elsewhere the
// rounds pass either way.
TEST(DoneSignalWake, TheWaitingContextCanGoAsSoonAsTheWaitEnds) {
  for (int round = 0; round < 400; ++round) {
    auto done = std::make_shared<DoneSignal>();
    std::thread setter;
    {
      asio::io_context io;
      auto guard = asio::make_work_guard(io);
      // Two threads: one waits in the reactor, the other on the scheduler's event, which the post signals.
      std::vector<std::thread> runners;
      for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
      auto waited = asio::co_spawn(
          io, [done]() -> asio::awaitable<void> { co_await done->wait(); }, asio::use_future);
      setter = std::thread([done] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done->set();
      });
      EXPECT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "round " << round;
      guard.reset();
      io.stop();
      for (auto& r : runners) r.join();
    }
    setter.join();
  }
}

// A stop waits for its server's end within a limit: a signal never set gives
// up after it, one set before or during the wait ends the wait at once.
TEST(DoneSignalWake, AWaitWithALimitEndsAtTheSignalOrTheLimit) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  auto wait = [&](std::shared_ptr<DoneSignal> done, std::chrono::milliseconds limit) {
    return asio::co_spawn(
        io, [done, limit]() -> asio::awaitable<bool> { co_return co_await done->wait_for(limit); }, asio::use_future);
  };
  auto never = std::make_shared<DoneSignal>();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait(never, std::chrono::milliseconds(200)).get());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  auto before = std::make_shared<DoneSignal>();
  before->set();
  EXPECT_TRUE(wait(before, std::chrono::seconds(60)).get());
  for (int round = 0; round < 200; ++round) {
    auto during = std::make_shared<DoneSignal>();
    t0 = std::chrono::steady_clock::now();
    auto waited = wait(during, std::chrono::seconds(60));
    during->set();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(waited.get());
  }
  guard.reset();
  for (auto& r : runners) r.join();
}

// A wait whose awaiter is cancelled (a race it loses), or that reaches its
// limit, takes its waiter out of the signal: the signal here outlives every
// context a wait ran in, and its set() at the end would otherwise post into
// their destroyed strands (ASan shows it). Some rounds set the signal while
// the cancellation comes.
TEST(DoneSignalWake, AWaitThatEndsWithoutTheSignalLeavesNothingOfItsContext) {
  auto lasting = std::make_shared<DoneSignal>();
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> us(0, 300);
  int cut = 0;
  for (int round = 0; round < 300; ++round) {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> runners;
    for (int i = 0; i < 3; ++i) runners.emplace_back([&] { io.run(); });
    const bool set_during = round % 3 == 2;
    auto signal = set_during ? std::make_shared<DoneSignal>() : lasting;
    // A long limit, or one about as short as the race.
    const auto limit = round % 3 == 0 ? std::chrono::microseconds(60'000'000) : std::chrono::microseconds(us(rng));
    auto raced = asio::co_spawn(
        asio::make_strand(io),
        [](std::shared_ptr<DoneSignal> signal, std::chrono::microseconds limit,
           std::chrono::microseconds race) -> asio::awaitable<bool> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer t(co_await asio::this_coro::executor, race);
          auto waiting = signal->wait_for(limit);
          auto racing = t.async_wait(asio::use_awaitable);
          auto r = co_await (std::move(waiting) || std::move(racing));
          co_return r.index() == 1;
        }(signal, limit, std::chrono::microseconds(us(rng))),
        asio::use_future);
    std::thread setter;
    if (set_during)
      setter = std::thread([signal, d = std::chrono::microseconds(us(rng))] {
        std::this_thread::sleep_for(d);  // any moment of the race: not a synchronisation
        signal->set();
      });
    ASSERT_EQ(raced.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
    cut += raced.get();
    if (setter.joinable()) setter.join();
    guard.reset();
    for (auto& r : runners) r.join();
  }
  EXPECT_GE(cut, 100);  // at least the rounds with a long limit
  lasting->set();
}

TEST_F(Servers, SettingsFileReadingRules) {
  const std::string stats = R"({"videos":0,"music":0,"images":0,"documents":0,"total_size":"未扫描"})";
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {R"({"path":"/m","port":8296,"stats":)" + stats + R"(,"auto_start":true})", true},  // no credentials
      {R"({"path":"/m","port":8296,"username":null,"password":null,"stats":)" + stats + R"(,"auto_start":false,"x":[1]})", true},
      {R"(["/m",8296,"u",null,)" + stats + ",true]", true},
      {R"(["/m",8296,"u",null,[0,0,0,0,"未扫描"],true])", true},
      {R"({"path":"/m","port":8296,"auto_start":true})", false},                      // no stats
      {R"({"path":"/m","port":8296,"stats":null,"auto_start":true})", false},
      {R"({"path":"/m","port":65536,"stats":)" + stats + R"(,"auto_start":true})", false},
      {R"({"path":"/m","port":1,"stats":{"videos":-1,"music":0,"images":0,"documents":0,"total_size":""},"auto_start":true})", false},
      {R"({"path":"/m","port":1,"stats":{"videos":0.5,"music":0,"images":0,"documents":0,"total_size":""},"auto_start":true})", false},
      {R"({"path":"/m","path":"/n","port":1,"stats":)" + stats + R"(,"auto_start":true})", false},
      {R"({"path":"/m","port":1,"stats":)" + stats + R"(,"auto_start":true} {})", false},
      {R"({"path":"/m","port":1,"username":5,"stats":)" + stats + R"(,"auto_start":true})", false},
      {R"(["/m",8296,"u",null,)" + stats + "]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(get_config_path(), c.text);
    EXPECT_EQ(load_config_from_disk().has_value(), c.read) << c.text;
  }
  write_file(get_config_path(), "{\"path\":\"/m\xff\",\"port\":1,\"stats\":" + stats + ",\"auto_start\":true}");
  EXPECT_FALSE(load_config_from_disk()) << "bytes that are not UTF-8";
  fs::remove(get_config_path());
  EXPECT_FALSE(load_config_from_disk());
}

TEST_F(Servers, SavedFileKeepsThePasswordInTheCredentialStore) {
  MediaServerConfig c{"/srv/媒体", 8296, "kim", "s3cret", {}, true};
  ASSERT_TRUE(save_config_to_disk(c));
  EXPECT_EQ(get_config_path(), home() / ".quorvane" / "media_server.json");
  EXPECT_EQ(read_file(get_config_path()),
            "{\n  \"path\": \"/srv/媒体\",\n  \"port\": 8296,\n  \"username\": \"kim\",\n  \"password\": null,\n"
            "  \"stats\": {\n    \"videos\": 0,\n    \"music\": 0,\n    \"images\": 0,\n    \"documents\": 0,\n"
            "    \"total_size\": \"未扫描\"\n  },\n  \"auto_start\": true\n}");
  EXPECT_EQ(creds->item, "s3cret");
  auto back = load_config_from_disk();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // An older file with the password in it is read with it; the next save moves it.
  write_file(get_config_path(), R"({"path":"/m","port":1,"password":"old","stats":{"videos":0,"music":0,"images":0,"documents":0,"total_size":"x"},"auto_start":false})");
  back = load_config_from_disk();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->password, "old");
  ASSERT_TRUE(save_config_to_disk(*back));
  EXPECT_EQ(creds->item, "old");
  EXPECT_NE(read_file(get_config_path()).find("\"password\": null"), std::string::npos);

  // Without a password the item goes; a store that refuses leaves the file as it was.
  back->password.reset();
  ASSERT_TRUE(save_config_to_disk(*back));
  EXPECT_FALSE(creds->item);
  const std::string before = read_file(get_config_path());
  creds->fail = "the keyring is locked";
  back->port = 2;
  auto failed = save_config_to_disk(*back);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the keyring is locked");
  EXPECT_EQ(read_file(get_config_path()), before);
  set_credential_store(nullptr);
  EXPECT_FALSE(save_config_to_disk(*back)) << "no store: nothing is written, never a clear-text fallback";
}

TEST_F(Servers, SettingsFolderFollowsHome) {
  ::unsetenv("HOME");
  EXPECT_EQ(get_config_path(), fs::path(".") / ".quorvane" / "media_server.json");
  EXPECT_EQ(get_transfer_receive_config_path(), fs::path(".") / ".quorvane" / "file_transfer_receive.json");
  ::setenv("HOME", home_.c_str(), 1);
}

// ---- the media-share lifecycle -----------------------------------------------------------

TEST_F(Servers, MediaStartServesPublishesAndStopUndoesIt) {
  auto& s = host.state<MediaServerState>();
  const fs::path share = home() / "share";
  fs::create_directories(share);
  write_file(share / "a.txt", "hello");
  auto r = run(host, start_media_server(host, s, share.string(), 0, std::nullopt, std::nullopt));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(common::is_json_text(*r));
  EXPECT_EQ(common::json_text_of(*r), R"({"videos":0,"music":0,"images":0,"documents":0,"total_size":"未扫描"})");
  {
    std::lock_guard l(mdns->shared->m);
    ASSERT_EQ(mdns->shared->live.size(), 1u);
    const auto& rec = mdns->shared->live[0];
    EXPECT_EQ(rec.service_type, "_webdav._tcp.local.");
    EXPECT_EQ(rec.instance_name, "Quorvane_Media");
    EXPECT_EQ(rec.host_name, "Quorvane_Media.local.");
    EXPECT_NE(rec.port, 0) << "the bound port is published";
    EXPECT_TRUE(tcp_accepts(rec.port));
    EXPECT_EQ(rec.txt, (std::map<std::string, std::string>{{"device_type", "pc"}, {"platform", "mac"}, {"service_role", "share"}}));
  }
  auto status = run(host, check_media_server_status(s));
  ASSERT_TRUE(status);
  EXPECT_EQ(common::json_text_of(*status),
            "{\"path\":\"" + share.string() +
                R"(","port":0,"username":null,"password":null,"stats":{"videos":0,"music":0,"images":0,"documents":0,"total_size":"未扫描"},"auto_start":true})");
  auto again = run(host, start_media_server(host, s, share.string(), 0, std::nullopt, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Server is already running");
  EXPECT_EQ(load_config_from_disk()->auto_start, true);

  std::uint16_t port;
  {
    std::lock_guard l(mdns->shared->m);
    port = mdns->shared->live[0].port;
  }
  ASSERT_TRUE(run(host, stop_media_server(s)));
  EXPECT_EQ(*run(host, check_media_server_status(s)), json(nullptr));
  std::lock_guard l(mdns->shared->m);
  EXPECT_TRUE(mdns->shared->live.empty());
  auto saved = load_config_from_disk();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->auto_start) << "start then stop differs only in auto_start";
  for (int i = 0; i < 100 && tcp_accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(tcp_accepts(port));
}

TEST_F(Servers, MediaStartFailuresLeaveNothingRunning) {
  auto& s = host.state<MediaServerState>();
  // A taken TCP port.
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto taken = busy.local_endpoint().port();
  auto r = run(host, s.start(host, home().string(), taken, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to bind port " + std::to_string(taken) + ": ")) << r.error();
  EXPECT_FALSE(s.is_running());
  EXPECT_FALSE(fs::exists(get_config_path()));

  // An mDNS failure: reported, and the server that listened is gone again.
  mdns->shared->fail_register = "mdns: no interface";
  r = run(host, s.start(host, home().string(), 0, "u", "p"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "mdns: no interface");
  EXPECT_FALSE(s.is_running());
  EXPECT_EQ(*run(host, check_media_server_status(s)), json(nullptr));
  EXPECT_FALSE(fs::exists(get_config_path()));
  for (int i = 0; i < 100 && !udp_free(kMediaDiscoveryPort); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(udp_free(kMediaDiscoveryPort));
  mdns->shared->fail_register.reset();
  EXPECT_TRUE(run(host, s.start(host, home().string(), 0, std::nullopt, std::nullopt)));
}

TEST_F(Servers, MediaStartWithoutDiscoveryPortStillServes) {
  asio::io_context io;
  auto holder = bind_discovery_socket(io, kMediaDiscoveryPort, "127.0.0.1");
  ASSERT_TRUE(holder);
  auto& s = host.state<MediaServerState>();
  ::testing::internal::CaptureStderr();
  auto r = run(host, s.start(host, home().string(), 0, std::nullopt, std::nullopt));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_NE(err.find("Failed to bind UDP port 8296: "), std::string::npos) << err;
  std::lock_guard l(mdns->shared->m);
  EXPECT_EQ(mdns->shared->live.size(), 1u);
}

TEST_F(Servers, OverlappingStartsAndStopsAreSerialised) {
  auto& s = host.state<MediaServerState>();
  std::vector<std::future<std::expected<MediaStats, std::string>>> starts;
  for (int i = 0; i < 4; ++i)
    starts.push_back(asio::co_spawn(host.executor(), s.start(host, home().string(), 0, std::nullopt, std::nullopt),
                                    asio::use_future));
  int ok = 0;
  for (auto& f : starts) {
    auto r = f.get();
    if (r) ++ok;
    else EXPECT_EQ(r.error(), "Server is already running");
  }
  EXPECT_EQ(ok, 1);
  std::lock_guard l(mdns->shared->m);
  EXPECT_EQ(mdns->shared->live.size(), 1u);
}

TEST_F(Servers, TrayFollowsTheServer) {
  auto& s = host.state<MediaServerState>();
  s.set_tray_receiver_status("idle");  // before the hand-over: nothing to change
  TrayContext ctx;
  auto item = [] { return std::make_shared<core::fakes::FakeItem>(); };
  auto toggle = item(), label = item(), value = item(), folder = item(), phone = item();
  ctx.toggle_media = toggle;
  ctx.media_addr_label = label;
  ctx.media_addr_value = value;
  ctx.open_folder = folder;
  ctx.tidelink_status = phone;
  ctx.host = &host;
  s.set_tray_context(ctx);
  s.set_tray_receiver_status("等待连接");
  EXPECT_EQ(phone->text, "📱 手机投屏到电脑 · 等待连接");

  ASSERT_TRUE(run(host, s.start(host, home().string(), 0, std::nullopt, std::nullopt)));
  host.drain_main();
  EXPECT_TRUE(toggle->checked);
  EXPECT_EQ(toggle->text, "停止媒体服务");
  EXPECT_TRUE(value->text.starts_with("http://")) << value->text;
  EXPECT_FALSE(value->enabled);
  EXPECT_FALSE(label->enabled);
  EXPECT_TRUE(folder->enabled);
  ASSERT_TRUE(run(host, s.stop()));
  host.drain_main();
  EXPECT_FALSE(toggle->checked);
  EXPECT_EQ(toggle->text, "启动媒体服务");
  EXPECT_EQ(value->text, "(未运行)");
  auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "media-server-status");
  EXPECT_EQ(events[0].payload, json(true));
  EXPECT_EQ(events[1].payload, json(false));
}

TEST_F(Servers, HalfFilledCredentialsStillCloseTheShare) {
  auto& s = host.state<MediaServerState>();
  ASSERT_TRUE(run(host, s.start(host, home().string(), 0, "kim", std::nullopt)));
  std::uint16_t port;
  {
    std::lock_guard l(mdns->shared->m);
    port = mdns->shared->live[0].port;
  }
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  const std::string req = "PROPFIND / HTTP/1.1\r\nHost: 127.0.0.1\r\nDepth: 0\r\nContent-Length: 0\r\n\r\n";
  asio::write(sock, asio::buffer(req));
  char buf[64] = {};
  sock.read_some(asio::buffer(buf, sizeof buf - 1));
  EXPECT_TRUE(std::string(buf).starts_with("HTTP/1.1 401")) << buf;
}

// ---- the file-transfer server --------------------------------------------------------------

TEST_F(Servers, TransferStartReuseStopAndRestart) {
  auto& t = host.state<TransferServerState>();
  auto r = run(host, ensure_transfer_server_started(host, t));
  ASSERT_TRUE(r) << r.error();
  const json first = json::parse(common::json_text_of(*r));
  const std::string text = common::json_text_of(*r);
  EXPECT_TRUE(text.starts_with("{\"path\":")) << text;
  EXPECT_NE(text.find("\"serviceRole\":\"file_transfer\"}"), std::string::npos) << text;
  EXPECT_EQ(first["path"], (data_dir() / "file-transfer-webdav").string());
  EXPECT_TRUE(fs::is_directory(data_dir() / "file-transfer-webdav" / "Quorvane_Files"));
  EXPECT_TRUE(fs::is_directory(data_dir() / "file-transfer-webdav" / "Quorvane_Messages"));
  const std::uint16_t port = first["port"].get<std::uint16_t>();
  EXPECT_TRUE(tcp_accepts(port));
  {
    std::lock_guard l(mdns->shared->m);
    ASSERT_EQ(mdns->shared->live.size(), 1u);
    const auto& rec = mdns->shared->live[0];
    EXPECT_TRUE(rec.instance_name.starts_with("Quorvane_FileTransfer_"));
    EXPECT_EQ(rec.instance_name.find(' '), std::string::npos);
    EXPECT_EQ(rec.host_name, rec.instance_name + ".local.");
    EXPECT_EQ(rec.port, port);
    EXPECT_EQ(rec.txt.at("webdav_port"), std::to_string(port));
    EXPECT_EQ(rec.txt.at("service_role"), "file_transfer");
    EXPECT_EQ(rec.addresses, std::vector<std::string>{first["ip"].get<std::string>()});
  }
  auto reply = probe(kTransferDiscoveryPort, R"({"type":1})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["data"]["webdav_port"], port);

  fs::remove_all(data_dir() / "file-transfer-webdav" / "Quorvane_Files");
  auto second = run(host, ensure_transfer_server_started(host, t));
  ASSERT_TRUE(second);
  EXPECT_EQ(common::json_text_of(*second), common::json_text_of(*r)) << "the running server is reused";
  EXPECT_FALSE(fs::exists(data_dir() / "file-transfer-webdav" / "Quorvane_Files"));
  EXPECT_EQ(common::json_text_of(*run(host, check_transfer_server_status(t))), common::json_text_of(*r));

  ASSERT_TRUE(run(host, stop_transfer_server(t)));
  EXPECT_EQ(*run(host, check_transfer_server_status(t)), json(nullptr));
  EXPECT_TRUE(udp_free(kTransferDiscoveryPort)) << "the stop waits for the responder";
  EXPECT_FALSE(tcp_accepts(port)) << "and for the HTTP task";
  ASSERT_TRUE(run(host, stop_transfer_server(t))) << "stopping twice is fine";
  {
    std::lock_guard l(mdns->shared->m);
    EXPECT_TRUE(mdns->shared->live.empty());
  }
  ASSERT_TRUE(run(host, ensure_transfer_server_started(host, t)));
  EXPECT_TRUE(fs::exists(data_dir() / "file-transfer-webdav" / "Quorvane_Files"));
}

TEST_F(Servers, TransferStartFailuresCloseWhatTheyBound) {
  auto& t = host.state<TransferServerState>();
  {
    asio::io_context io;
    auto holder = bind_discovery_socket(io, kTransferDiscoveryPort, "127.0.0.1");
    ASSERT_TRUE(holder);
    auto r = run(host, t.ensure_started(host));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to bind transfer UDP discovery port 8297: ")) << r.error();
    EXPECT_FALSE(t.status());
  }
  mdns->shared->fail_register = "register refused";
  auto r = run(host, t.ensure_started(host));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "register refused");
  EXPECT_FALSE(t.status());
  EXPECT_TRUE(udp_free(kTransferDiscoveryPort));
  mdns->shared->fail_register.reset();

  fs::remove_all(data_dir());
  write_file(data_dir() / "file-transfer-webdav", "a file where the root belongs");
  r = run(host, t.ensure_started(host));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create transfer inbox dir: ")) << r.error();
}

TEST_F(Servers, ReceiveSwitchFileRules) {
  const fs::path p = get_transfer_receive_config_path();
  EXPECT_EQ(p, home() / ".quorvane" / "file_transfer_receive.json");
  EXPECT_TRUE(load_transfer_receive_enabled_from_disk()) << "no file: on";
  struct Case {
    const char* text;
    bool enabled;
  } cases[] = {
      {"{\"enabled\": false}", false},
      {" {\"enabled\":false,\"other\":{\"a\":[1]}} ", false},
      {"[false]", false},
      {"[true]", true},
      {"not json", true},
      {"{}", true},
      {"{\"enabled\":\"false\"}", true},
      {"{\"enabled\":false,\"enabled\":false}", true},
      {"{\"enabled\":false} x", true},
      {"[false,false]", true},
  };
  for (const auto& c : cases) {
    write_file(p, c.text);
    EXPECT_EQ(load_transfer_receive_enabled_from_disk(), c.enabled) << c.text;
  }
  ASSERT_TRUE(save_transfer_receive_config_to_disk({false}));
  EXPECT_EQ(read_file(p), "{\n  \"enabled\": false\n}");
}

TEST_F(Servers, SwitchingReceiveOffStopsTheServerAndRefusesStarts) {
  auto& t = host.state<TransferServerState>();
  auto started = run(host, ensure_transfer_server_started(host, t));
  ASSERT_TRUE(started);
  const auto port = json::parse(common::json_text_of(*started))["port"].get<std::uint16_t>();
  ASSERT_EQ(*get_transfer_receive_enabled(), json(true));
  ASSERT_TRUE(run(host, set_transfer_receive_enabled(host, t, false)));
  EXPECT_EQ(read_file(get_transfer_receive_config_path()), "{\n  \"enabled\": false\n}");
  EXPECT_EQ(*run(host, check_transfer_server_status(t)), json(nullptr));
  EXPECT_FALSE(tcp_accepts(port));
  EXPECT_TRUE(udp_free(kTransferDiscoveryPort));
  auto refused = run(host, ensure_transfer_server_started(host, t));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "已关闭接收文件传输，请在设置中重新开启");
  EXPECT_EQ(*get_transfer_receive_enabled(), json(false));

  ASSERT_TRUE(run(host, set_transfer_receive_enabled(host, t, true)));
  EXPECT_FALSE(t.status()) << "switching on starts nothing";
  auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "file-transfer-receive-enabled-changed");
  EXPECT_EQ(events[0].payload, json({{"enabled", false}}));
  EXPECT_EQ(events[1].payload, json({{"enabled", true}}));

  // A settings folder that cannot be made: an error, no stop, no event.
  fs::remove_all(home() / ".quorvane");
  write_file(home() / ".quorvane", "a file");
  ASSERT_TRUE(run(host, ensure_transfer_server_started(host, t)));
  auto failed = run(host, set_transfer_receive_enabled(host, t, false));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to save transfer receive config: ")) << failed.error();
  EXPECT_TRUE(t.status());
  EXPECT_EQ(host.events().size(), 2u);
}

TEST_F(Servers, ClearRemovesTheLocalTransferData) {
  auto& t = host.state<TransferServerState>();
  EXPECT_TRUE(run(host, clear_file_transfer_local_data(host, t))) << "nothing there: fine";
  ASSERT_TRUE(run(host, ensure_transfer_server_started(host, t)));
  const fs::path local = home() / ".local/share" / "tv.brellin.tessaly.cast.pc";
  write_file(data_dir() / "file-transfer" / "incoming_records.json", "[]");
  write_file(local / "file-transfer-outbox" / "x", "x");
  write_file(local / "file-transfer-text" / "y", "y");
  ASSERT_TRUE(run(host, clear_file_transfer_local_data(host, t)));
  EXPECT_FALSE(t.status());
  for (const char* d : {"file-transfer", "file-transfer-webdav", "file-transfer-outbox", "file-transfer-text"})
    EXPECT_FALSE(fs::exists(data_dir() / d)) << d;
  // A file where a folder is expected is removed as a file.
  write_file(data_dir() / "file-transfer", "x");
  ASSERT_TRUE(run(host, clear_file_transfer_local_data(host, t)));
  EXPECT_FALSE(fs::exists(data_dir() / "file-transfer"));
}

// ---- discovery replies -------------------------------------------------------------------

TEST(Discovery, ProbesAndReplies) {
  struct Case {
    std::string text;
    bool probe;
  } cases[] = {
      {R"({"type":1})", true},       {R"({"type": 1})", true},  {R"({"type" :1})", false},
      {R"({"type":2})", false},      {R"({"type":"1"})", false}, {R"({"type":12})", true},
      {R"(xx"type":1 not json)", true}, {"\xff\xfe\"type\":1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_discovery_probe(c.text), c.probe) << c.text;
  EXPECT_EQ(build_discovery_reply(ServerKind::Share, "my \"mac\"", "mac", 8296),
            R"({"data":{"device_type":"pc","id":"pc-8296","name":"my \"mac\"","platform":"mac","service_role":"share"},"type":1})");
  EXPECT_EQ(build_discovery_reply(ServerKind::FileTransfer, "书房", "mac", 40001),
            R"({"data":{"device_type":"pc","id":"pc-file-transfer-40001","name":"书房","platform":"mac","service_role":"file_transfer","webdav_port":40001},"type":1})");
}

TEST(Discovery, ResponderAnswersOnlyProbesAndStops) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  auto sock = bind_discovery_socket(io, 0, "127.0.0.1");
  ASSERT_TRUE(sock);
  const auto port = sock->local_endpoint().port();
  auto [tx, rx] = make_stop_channel();
  std::promise<void> ended;
  ::testing::internal::CaptureStdout();
  spawn_discovery_responder(std::move(*sock), rx, "host", "mac", ServerKind::Share, 0, [&] { ended.set_value(); });
  EXPECT_FALSE(probe(port, R"({"type":2})"));
  std::string big(1030, ' ');
  big.replace(1020, 8, "\"type\":1");  // only partly inside the first 1024 bytes
  EXPECT_FALSE(probe(port, big));
  auto reply = probe(port, R"({"type": 1})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply)["data"]["id"], "pc-" + std::to_string(port));
  tx.send();
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("UDP Discovery Responder listening on " + std::to_string(port)), std::string::npos);
  EXPECT_NE(out.find("UDP Discovery Responder stopped"), std::string::npos);
  EXPECT_TRUE(bind_discovery_socket(io, port, "127.0.0.1")) << "the port is free again";
  guard.reset();
  io.stop();
  worker.join();
}

// A state may outlive the runtime with its server still up (a test that bails
// out before stopping it): its address watch is then stopped and destroyed
// after the loop's context has gone, and touches nothing of that context
// (AddressSanitizer reports a use after free otherwise).
TEST(AddressWatch, StopsAndGoesAfterItsContext) {
  for (const bool ran : {false, true}) {
    SCOPED_TRACE(ran ? "its loop ran, then stop and destruction" : "never ran, destruction only");
    std::shared_ptr<AddressWatch> watch;
    {
      asio::io_context io;
      auto started = AddressWatch::start(io, [] {});
      ASSERT_TRUE(started) << started.error();
      watch = *started;
      if (ran) io.poll();
    }
    if (ran) watch->stop();
    watch.reset();
  }
}
