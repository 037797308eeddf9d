// The advertised service on loopback: its pure pieces as tables, then the
// service itself with a recording registrar and a clock the test moves.
#include "discovery/advertised_service.hpp"
#include "discovery/tests/advertised_fixture.hpp"
#include "tests/support/time_factor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cstdlib>

namespace tessaly_service {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;
using discovery::NetworkAdapter;

TEST(AdvertisedNames, Labels) {
  const struct {
    std::string host, label;
  } cases[] = {
      {"MacBook-Pro.local", "macbook-pro-local"},
      {"MacBook Pro (2)", "macbook-pro-2"},
      {"Studio Mac 2", "studio-mac-2"},
      {"--Host__Name--", "host-name"},
      {"a--b", "a-b"},
      {"李的Mac", "mac"},
      {"Ünïcode", "n-code"},
      {"李的", "pc"},
      {"", "pc"},
      {"-_.() ", "pc"},
      {"x\xef\xbf\xbdy", "x-y"},  // U+FFFD from a lossy host name is one character
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_label(c.host), c.label) << c.host;
}

TEST(AdvertisedNames, HostNameIsLossyAndPcWhenUnreadable) {
  EXPECT_EQ(local_host_name(std::nullopt), "PC");
  EXPECT_EQ(sanitize_label(local_host_name(std::nullopt)), "pc");
  EXPECT_EQ(local_host_name(std::string("MacBook-Pro.local")), "MacBook-Pro.local");
  EXPECT_EQ(local_host_name(std::string("a\xff" "b")), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(local_host_name(), local_host_name(system_host_name()));
}

TEST(AdvertisedManifest, Capabilities) {
  const struct {
    Json got;
    std::string want;
  } cases[] = {
      {cast_capability(std::nullopt), R"({"available":false})"},
      {cast_capability(CastStatus{false, "10.0.0.2", 27181}), R"({"available":false})"},
      {cast_capability(CastStatus{true, std::nullopt, std::nullopt}),
       R"({"available":true,"bindIp":null,"signalingPath":"/cast/request","signalingPort":null})"},
      {cast_capability(CastStatus{true, "192.168.1.5", 27181}),
       R"({"available":true,"bindIp":"192.168.1.5","signalingPath":"/cast/request","signalingPort":27181})"},
      {media_capability(std::nullopt), R"({"available":false})"},
      {media_capability(MediaStatus{false, 8090}), R"({"available":false})"},
      {media_capability(MediaStatus{true, std::nullopt}), R"({"available":true,"port":null})"},
      {media_capability(MediaStatus{true, 8090}), R"({"available":true,"port":8090})"},
      {file_transfer_capability(std::nullopt), R"({"available":false})"},
      {file_transfer_capability(std::uint16_t{5990}), R"({"available":true,"port":5990})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.dump(), c.want);
}

TEST(AdvertisedManifest, DocumentKeysInByteOrderAndBuildersInOrder) {
  std::vector<std::string> order;
  ManifestSources src;
  src.cast = [&]() -> std::optional<CastStatus> {
    order.push_back("cast");
    return CastStatus{true, "10.1.1.1", 27181};
  };
  src.media = [&]() -> std::optional<MediaStatus> {
    order.push_back("media");
    return std::nullopt;
  };
  src.file_transfer = [&]() -> std::optional<std::uint16_t> {
    order.push_back("fileTransfer");
    return 5990;
  };
  EXPECT_EQ(manifest_document("MacBook-Pro.local", "1.4.523", src).dump(),
            R"({"app":"quorvane","capabilities":{"cast":{"available":true,"bindIp":"10.1.1.1",)"
            R"("signalingPath":"/cast/request","signalingPort":27181},"fileTransfer":{"available":true,"port":5990},)"
            R"("media":{"available":false}},"deviceType":"pc","name":"MacBook-Pro.local","platform":"mac",)"
            R"("version":"1.4.523"})");
  EXPECT_THAT(order, ElementsAre("cast", "media", "fileTransfer"));
  // No sources at all: nothing is available.
  EXPECT_EQ(manifest_document("PC", "1.4.523", {})["capabilities"].dump(),
            R"({"cast":{"available":false},"fileTransfer":{"available":false},"media":{"available":false}})");
}

TEST(AdvertisedManifest, LogLine) {
  EXPECT_EQ(manifest_log_line("10.0.0.9", Json{{"available", false}}),
            R"([TessalyService] GET /manifest from 10.0.0.9 cast.available=false cast={"available":false})");
  EXPECT_THAT(manifest_log_line("10.0.0.9", cast_capability(CastStatus{true, {}, {}})),
              HasSubstr("cast.available=true cast={\"available\":true,\"bindIp\":null"));
}

TEST(AdvertisedThrottles, ManifestLogOncePerFiveSeconds) {
  const std::uint64_t t0 = 1'700'000'000'000;
  std::atomic<std::uint64_t> last{0};
  const struct {
    std::uint64_t now;
    bool logged;
  } steps[] = {
      {t0, true},          // the first request after start
      {t0 + 1, false},
      {t0 + 4'999, false},
      {t0 + 5'000, true},  // the stamp moves here
      {t0 + 9'999, false},
      {t0 + 10'000, true},
      {t0 + 2'000, false},  // a clock that went back counts as no time at all
  };
  for (const auto& s : steps) EXPECT_EQ(manifest_log_due(last, s.now), s.logged) << s.now - t0;
  EXPECT_EQ(last.load(), t0 + 10'000);
}

TEST(AdvertisedThrottles, RefreshGuard) {
  const std::uint64_t t0 = 1'700'000'000'000;
  const struct {
    std::uint64_t now, last;
    bool too_soon;
  } cases[] = {
      {t0, 0, false},  // never refreshed: the first refresh always runs
      {t0 + 10'000, t0, true},
      {t0 + 14'999, t0, true},
      {t0 + 15'000, t0, false},
      {t0 - 60'000, t0, true},  // clock earlier than the stamp
  };
  for (const auto& c : cases) EXPECT_EQ(refresh_too_soon(c.now, c.last), c.too_soon) << c.now << " " << c.last;
}

TEST(AdvertisedRecord, Addresses) {
  auto adapter = [](std::string ip, std::string status = "connected") {
    NetworkAdapter a;
    a.ip = std::move(ip);
    a.status = std::move(status);
    return a;
  };
  using List = std::expected<std::vector<NetworkAdapter>, std::string>;
  auto ok = [](std::vector<NetworkAdapter> v) { return List(std::move(v)); };
  int primary_asked = 0;
  auto primary = [&](std::optional<std::string> v) {
    return std::function<std::optional<std::string>()>([&primary_asked, v] {
      ++primary_asked;
      return v;
    });
  };
  const struct {
    const char* what;
    List adapters;
    std::optional<std::string> primary;
    std::vector<std::string> want;
    int primary_asks;
  } cases[] = {
      {"order kept, duplicates once", ok({adapter("192.168.1.5"), adapter("10.0.0.2"), adapter("192.168.1.5")}),
       "172.16.0.1", {"192.168.1.5", "10.0.0.2"}, 0},
      {"loopback, non-IPv4 and disconnected never",
       ok({adapter("127.0.0.1"), adapter("127.8.8.8"), adapter("fe80::1"), adapter("10.0.0.7", "disconnected"),
           adapter("10.0.0.8")}),
       std::nullopt, {"10.0.0.8"}, 0},
      {"nothing usable: the primary address", ok({adapter("127.0.0.1")}), "192.168.7.7", {"192.168.7.7"}, 1},
      {"listing failed: the primary address", std::unexpected(std::string("no ifaddrs")), "192.168.7.7",
       {"192.168.7.7"}, 1},
      {"nothing at all: loopback", ok({}), std::nullopt, {"127.0.0.1"}, 1},
  };
  for (const auto& c : cases) {
    primary_asked = 0;
    EXPECT_EQ(advertised_addresses(c.adapters, primary(c.primary)), c.want) << c.what;
    EXPECT_EQ(primary_asked, c.primary_asks) << c.what;
  }
}

TEST(AdvertisedRecord, ServiceRecordAndChannel) {
  ::unsetenv("BUILD_CHANNEL");
  EXPECT_EQ(build_channel(), "official");
  ::setenv("BUILD_CHANNEL", "  beta \n", 1);
  EXPECT_EQ(build_channel(), "beta");
  ::setenv("BUILD_CHANNEL", "   ", 1);
  EXPECT_EQ(build_channel(), "official");
  ::unsetenv("BUILD_CHANNEL");

  auto r = build_service_record("studio-mac-2", {"10.0.0.2", "192.168.1.5"}, 40123, "official");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->service_type, "_vumbra._udp.local.");
  EXPECT_EQ(r->instance_name, "Quorvane_Service_studio-mac-2");
  EXPECT_EQ(r->host_name, "quorvane-studio-mac-2.local.");
  EXPECT_THAT(r->addresses, ElementsAre("10.0.0.2", "192.168.1.5"));
  EXPECT_EQ(r->port, 40123);
  const std::map<std::string, std::string> txt{{"app", "quorvane"},
                                               {"channel", "official"},
                                               {"device_type", "pc"},
                                               {"pkg", "tv.brellin.tessaly.cast.pc"},
                                               {"platform", "mac"}};
  EXPECT_EQ(r->txt, txt);

  // A label that cannot be one DNS label fails the description, not the wire.
  auto long_one = build_service_record(std::string(50, 'a'), {"10.0.0.2"}, 1, "official");
  ASSERT_FALSE(long_one);
  EXPECT_THAT(long_one.error(), HasSubstr("63"));
  EXPECT_FALSE(build_service_record("pc", {"10.0.0.2,10.0.0.3"}, 1, "official"));
}

// ---- the service on loopback --------------------------------------------------------------

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    state = std::make_shared<TessalyServiceState>();
    auto& h = state->hooks;
    h.now_ms = [this] { return now.load(); };
    h.host_name = [] { return std::optional<std::string>("Studio Mac 2"); };
    h.adapters = [] {
      NetworkAdapter a;
      a.ip = "10.9.8.7";
      return std::expected<std::vector<NetworkAdapter>, std::string>(std::vector{a});
    };
    h.primary_address = [] { return std::optional<std::string>(); };
    h.registrar = [this] { return std::static_pointer_cast<discovery::mdns::Registrar>(registrar); };
    h.bind_address = "127.0.0.1";
    h.version = "1.4.523";
    h.reannounce_period = std::chrono::hours(1);
    h.refresh_pause = std::chrono::milliseconds(50);
  }
  void TearDown() override { stop_service(*state); }

  std::expected<void, std::string> start() { return rt.run(start_service(state, rt.executor(), sources)); }
  void refresh(bool force) { rt.run(refresh_network(*state, force)); }
  void flush() { rt.run(flush_and_reannounce(*state)); }
  std::uint16_t port() {
    std::lock_guard l(state->http_port_mutex);
    return state->http_port.value_or(0);
  }
  // The listener closes on the server's own thread, soon after the stop.
  static bool refused_within_a_second(std::uint16_t p) {
    for (int i = 0; i < 100 * test_support::time_factor(); ++i) {
      if (!http_get("127.0.0.1", p, "/manifest").connected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  LogCapture log;
  std::atomic<std::uint64_t> now{1'700'000'000'000};
  std::shared_ptr<RecordingRegistrar> registrar = std::make_shared<RecordingRegistrar>();
  ManifestSources sources;
  std::shared_ptr<TessalyServiceState> state;
  Runtime rt;
};

TEST_F(Service, StartServesTheManifestAndRegistersTheRecord) {
  sources.file_transfer = [] { return std::optional<std::uint16_t>(5990); };
  ASSERT_TRUE(start());
  ASSERT_NE(port(), 0);
  const auto calls = registrar->snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "Quorvane_Service_studio-mac-2._vumbra._udp.local.");
  EXPECT_EQ(calls[0].port, port());
  EXPECT_EQ(log.count("INFO quorvane_desktop::tessaly_service [TessalyService] mDNS 记录已注册 "
                      "instance=Quorvane_Service_studio-mac-2 host=quorvane-studio-mac-2.local. ips=[10.9.8.7] port=" +
                      std::to_string(port())),
            1u);
  EXPECT_EQ(log.count("[TessalyService] 通用接口服务已就绪 port=" + std::to_string(port()) +
                      " manifest=:" + std::to_string(port()) + "/manifest"),
            1u);

  auto reply = http_get("127.0.0.1", port(), "/manifest");
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(reply.headers, HasSubstr("Content-Type: application/json"));
  EXPECT_EQ(reply.body, manifest_document("Studio Mac 2", "1.4.523", sources).dump());
  EXPECT_THAT(reply.body, HasSubstr(R"("fileTransfer":{"available":true,"port":5990})"));
  EXPECT_EQ(http_get("127.0.0.1", port(), "/other").status_line, "HTTP/1.1 404 Not Found");

  // A second start only says so.
  ASSERT_TRUE(start());
  EXPECT_EQ(log.count("[TessalyService] 通用接口服务已在运行，跳过重复启动"), 1u);
  EXPECT_EQ(registrar->snapshot().size(), 1u);
}

TEST_F(Service, RequestLogIsThrottled) {
  ASSERT_TRUE(start());
  const std::string line = "INFO quorvane_desktop::tessaly_service [TessalyService] GET /manifest from 127.0.0.1 "
                           "cast.available=false cast={\"available\":false}";
  const struct {
    std::uint64_t advance;
    std::size_t lines;
  } steps[] = {{0, 1}, {0, 1}, {4'999, 1}, {1, 2}, {100, 2}};
  for (const auto& s : steps) {
    now += s.advance;
    EXPECT_EQ(http_get("127.0.0.1", port(), "/manifest").status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(log.count(line), s.lines);
  }
}

TEST_F(Service, RefreshGuardCountsOnlySuccessfulRefreshes) {
  ASSERT_TRUE(start());
  const std::string done = "[TessalyService] mDNS 网络刷新完成 port=" + std::to_string(port()) + "（端口保持不变）";
  const std::string skipped = "[TessalyService] 距上次 mDNS 刷新不足 15 秒，跳过本次刷新";

  refresh(false);  // the start-up registration does not count
  EXPECT_THAT(registrar->whats(), ElementsAre("0:register", "0:shutdown", "1:register"));
  EXPECT_EQ(log.count("[TessalyService] 旧 mDNS 记录已注销（goodbye 已发出）"), 1u);
  EXPECT_EQ(log.count(done), 1u);

  now += 10'000;
  refresh(false);
  EXPECT_EQ(log.count(skipped), 1u);
  EXPECT_EQ(registrar->snapshot().size(), 3u);

  refresh(true);  // forced: runs, and restarts the 15 s
  EXPECT_EQ(log.count(done), 2u);

  now += 15'000;
  registrar->fail_register = true;
  refresh(false);
  EXPECT_EQ(log.count("WARN quorvane_desktop::tessaly_service [TessalyService] 网络变化后重注册失败: 注册 mDNS 记录失败: "
                      "refused"),
            1u);
  {
    std::lock_guard l(state->daemon_mutex);
    EXPECT_EQ(state->daemon, nullptr);  // nothing carries the record until a later success
  }
  registrar->fail_register = false;
  now += 1'000;  // 16 s after the last success, 1 s after the failure
  refresh(false);
  EXPECT_EQ(log.count(done), 3u);
  EXPECT_EQ(log.count(skipped), 1u);
}

TEST_F(Service, RefreshBeforeStartRegistersNothing) {
  refresh(false);
  EXPECT_EQ(log.count("WARN quorvane_desktop::tessaly_service [TessalyService] 无已绑定的 HTTP 端口，跳过 mDNS 重注册"),
            1u);
  EXPECT_TRUE(registrar->snapshot().empty());
}

TEST_F(Service, StartFailures) {
  const struct {
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {[this] { registrar->fail_create = true; }, "mDNS 服务启动失败: no socket"},
      {[this] { registrar->fail_register = true; }, "注册 mDNS 记录失败: refused"},
      {[this] { state->hooks.host_name = [] { return std::optional<std::string>(std::string(60, 'h')); }; },
       "构造 mDNS 服务信息失败: "},
      {[this] { state->hooks.bind_address = "192.0.2.1"; }, "通用接口服务绑定失败: "},
  };
  for (const auto& c : cases) {
    registrar = std::make_shared<RecordingRegistrar>();
    SetUp();
    c.arrange();
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
    EXPECT_EQ(port(), 0);
    std::lock_guard l(state->http_shutdown_mutex);
    EXPECT_FALSE(state->http_shutdown);
  }
}

TEST_F(Service, FailedStartStopsItsServer) {
  registrar->fail_register = true;
  const auto before = log.count("[TessalyService] 通用接口服务已停止");
  ASSERT_FALSE(start());
  EXPECT_TRUE(log.wait_for("[TessalyService] 通用接口服务已停止", before + 1, std::chrono::seconds(1)));
  EXPECT_EQ(log.count("[TessalyService] 通用接口服务已停止"), before + 1);
}

TEST_F(Service, FlushWithdrawsAndAnnouncesAgain) {
  flush();  // before start
  EXPECT_EQ(log.count("INFO quorvane_desktop::tessaly_service [TessalyService] 挂断兜底刷新跳过：服务未运行"), 1u);

  ASSERT_TRUE(start());
  flush();
  EXPECT_THAT(registrar->whats(), ElementsAre("0:register", "0:unregister", "0:register"));
  EXPECT_EQ(registrar->snapshot()[1].name, "Quorvane_Service_studio-mac-2._vumbra._udp.local.");
  EXPECT_EQ(log.count("[TessalyService] 挂断兜底刷新完成（goodbye + 重新公告）"), 1u);

  // A responder that never reports the goodbye holds the flush 600 + 200 ms, no longer.
  registrar->silent_goodbye = true;
  const auto t = std::chrono::steady_clock::now();
  flush();
  const auto took = std::chrono::steady_clock::now() - t;
  EXPECT_GE(took, std::chrono::milliseconds(790));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(log.count("[TessalyService] 挂断兜底刷新完成（goodbye + 重新公告）"), 2u);

  // A rejected unregistration leaves the record as it was.
  registrar->fail_unregister = true;
  const auto calls = registrar->snapshot().size();
  flush();
  EXPECT_EQ(log.count("WARN quorvane_desktop::tessaly_service [TessalyService] 挂断兜底刷新 unregister 失败: no such record"),
            1u);
  EXPECT_EQ(registrar->snapshot().size(), calls);

  registrar->fail_unregister = false;
  registrar->fail_register = true;
  flush();
  EXPECT_EQ(log.count("WARN quorvane_desktop::tessaly_service [TessalyService] 挂断兜底刷新 register 失败: refused"), 1u);
  std::lock_guard l(state->service_info_mutex);
  EXPECT_TRUE(state->service_info);  // the stored record is kept
}

TEST_F(Service, FlushAndRefreshRunOneAfterTheOther) {
  ASSERT_TRUE(start());
  registrar->silent_goodbye = true;
  state->hooks.refresh_pause = std::chrono::milliseconds(0);
  auto flushing = asio::co_spawn(rt.executor(), flush_and_reannounce(*state), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto refreshing = asio::co_spawn(rt.executor(), refresh_network(*state, true), asio::use_future);
  flushing.get();
  refreshing.get();
  // The refresh waited: its shutdown comes after the flush registered again.
  EXPECT_THAT(registrar->whats(), ElementsAre("0:register", "0:unregister", "0:register", "0:shutdown", "1:register"));
}

TEST_F(Service, StopWithdrawsAndStopsTheServer) {
  ASSERT_TRUE(start());
  const auto p = port();
  stop_service(*state);
  EXPECT_THAT(registrar->whats(), ElementsAre("0:register", "0:shutdown"));
  EXPECT_EQ(log.count("INFO quorvane_desktop::tessaly_service [TessalyService] 通用接口服务已注销"), 1u);
  EXPECT_EQ(port(), 0);
  EXPECT_TRUE(refused_within_a_second(p));
  // The server ends with its last connection's coroutine, after the listener closed.
  EXPECT_TRUE(log.wait_for("[TessalyService] 通用接口服务已停止", 1, std::chrono::seconds(1)));
  EXPECT_EQ(log.count("[TessalyService] 通用接口服务已停止"), 1u);

  flush();
  EXPECT_EQ(log.count("[TessalyService] 挂断兜底刷新跳过：服务未运行"), 1u);
  stop_service(*state);  // nothing left: still logs
  EXPECT_EQ(log.count("[TessalyService] 通用接口服务已注销"), 2u);
  EXPECT_EQ(registrar->snapshot().size(), 2u);
}

TEST_F(Service, StopWithoutResponderStillStopsTheServer) {
  ASSERT_TRUE(start());
  const auto p = port();
  {
    std::lock_guard l(state->daemon_mutex);
    state->daemon.reset();  // as after a failed re-registration
  }
  stop_service(*state);
  EXPECT_EQ(port(), 0);
  EXPECT_TRUE(refused_within_a_second(p));
  EXPECT_EQ(log.count("[TessalyService] 通用接口服务已注销"), 1u);
}

// A stop while the start registers the record (the quit's, in the first
// moments after start-up) leaves nothing: the start withdraws what it
// registered and reports it, and its server ends.
TEST_F(Service, AStopDuringTheStartLeavesNothingRunning) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  state->hooks.adapters = [&entered, released] {
    entered.set_value();
    released.wait();
    return std::expected<std::vector<NetworkAdapter>, std::string>(std::vector<NetworkAdapter>{});
  };
  auto starting = asio::co_spawn(rt.executor(), start_service(state, rt.executor(), sources), asio::use_future);
  entered.get_future().wait();  // the start lists the adapters: its server listens, nothing is registered
  stop_service(*state);
  release.set_value();
  const auto r = starting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "启动期间服务已停止");
  EXPECT_EQ(port(), 0);
  {
    std::lock_guard l(state->http_shutdown_mutex);
    EXPECT_FALSE(state->http_shutdown);
  }
  EXPECT_THAT(registrar->whats(), ElementsAre("0:register", "0:shutdown"));
  EXPECT_TRUE(log.wait_for("[TessalyService] 通用接口服务已停止", 1, std::chrono::seconds(10)));
  EXPECT_TRUE(state->tasks->wait_until(std::chrono::steady_clock::now() +
                                       std::chrono::seconds(10) * test_support::time_factor()))
      << "the start left a task running";
}

TEST_F(Service, ReannouncesOnOneTaskAndNothingAfterStop) {
  constexpr auto period = std::chrono::milliseconds(200);
  constexpr std::string_view reannounced = "[TessalyService] 周期性重公告（保持 SRV/A 缓存新鲜）";
  state->hooks.reannounce_period = period;
  const auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(start());
  spawn_warm_announce(state, rt.executor());  // a second spawn starts no second task
  // Timers fire late on a busy machine, never early: wait for the count, then
  // bound it by the time that really passed. A second task would double it.
  ASSERT_TRUE(log.wait_for(reannounced, 3, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto announced = log.count(reannounced);
  const auto periods = static_cast<std::size_t>((std::chrono::steady_clock::now() - since) / period);
  EXPECT_LE(announced, periods + 1) << "in " << periods << " periods";
  for (auto& c : registrar->snapshot()) EXPECT_EQ(c.what, "register");

  stop_service(*state);
  const auto calls = registrar->snapshot().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(registrar->snapshot().size(), calls);
}

}  // namespace
}  // namespace tessaly_service
