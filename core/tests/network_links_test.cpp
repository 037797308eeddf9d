// What start-up installs for the network subsystem: the LAN switch, the
// advertised service's view of the receiver and the file servers, the
// receiver restart, and the two diagnostics hooks.
#include "core/lifecycle.hpp"
#include "core/tests/fake_host.hpp"
#include "diagnostics/app_facts.hpp"
#include "diagnostics/feedback.hpp"
#include "diagnostics/log_export.hpp"
#include "discovery/adapters.hpp"
#include "discovery/tests/advertised_fixture.hpp"
#include "files/media_server.hpp"
#include "rtsp/legacy_rtsp.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tessaly_service::testing::LogCapture;
using tessaly_service::testing::RecordingRegistrar;

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(NetworkLinks, LanSwitch) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"1", true}, {"", true}, {"0", false}, {" OFF ", false},
               {"false", false}, {"no", false}, {"yes", true}};
  for (const auto& c : cases) {
    EnvVar v(kLanServicesVar.data(), c.value);
    EXPECT_EQ(lan_services_enabled(), c.on) << (c.value ? c.value : "(unset)");
  }
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    install_network_services();
    auto& hooks = host.states.tessaly_service->hooks;
    hooks.bind_address = "127.0.0.1";
    hooks.registrar = [r = registrar] { return std::static_pointer_cast<discovery::mdns::Registrar>(r); };
    hooks.host_name = [] { return std::optional<std::string>("Desk"); };
    hooks.adapters = [] { return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(); };
    hooks.primary_address = [] { return std::optional<std::string>(); };
  }
  void TearDown() override { tessaly_service::stop(host); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(host.executor(), std::move(task), asio::use_future).get();
  }
  std::string manifest_capabilities() {
    std::uint16_t port;
    {
      auto& s = *host.states.tessaly_service;
      std::lock_guard l(s.http_port_mutex);
      port = s.http_port.value_or(0);
    }
    auto reply = tessaly_service::testing::http_get("127.0.0.1", port, "/manifest");
    return nlohmann::json::parse(reply.body)["capabilities"].dump();
  }

  LogCapture log;
  std::shared_ptr<RecordingRegistrar> registrar = std::make_shared<RecordingRegistrar>();
  fakes::FakeHost host{2};
};

TEST_F(Links, ManifestReadsTheReceiverAndTheFileServers) {
  run(tessaly_service::start(host));
  ASSERT_EQ(log.count("通用接口服务启动失败"), 0u);
  EXPECT_EQ(manifest_capabilities(),
            R"({"cast":{"available":false},"fileTransfer":{"available":false},"media":{"available":false}})");

  {
    std::lock_guard l(host.states.receiver->mutex);
    host.states.receiver->running = true;
  }
  auto& media = *host.states.media_server;
  {
    std::lock_guard l(media.http_mutex);
    media.http_shutdown = files::make_stop_channel().first;
  }
  EXPECT_THAT(manifest_capabilities(), HasSubstr(R"("media":{"available":true,"port":null})"));
  {
    std::lock_guard l(media.config_mutex);
    media.config = files::MediaServerConfig{};
    media.config->port = 8090;
  }
  auto& transfer = *host.states.transfer_server;
  {
    std::lock_guard l(transfer.http_mutex);
    transfer.http_shutdown = files::make_stop_channel().first;
  }
  {
    std::lock_guard l(transfer.status_mutex);
    transfer.status_record = files::TransferServerStatus{};
    transfer.status_record->port = 5990;
  }
  EXPECT_EQ(manifest_capabilities(),
            R"({"cast":{"available":true,"bindIp":null,"signalingPath":"/cast/request","signalingPort":null},)"
            R"("fileTransfer":{"available":true,"port":5990},"media":{"available":true,"port":8090}})");
}

TEST_F(Links, RestartOfDiscoveryRestartsTheReceiverAndRefreshes) {
  auto& rx = *host.states.receiver;
  rx.hooks.signaling_ports = {0};
  rx.hooks.video_base_port = rx.hooks.audio_base_port = rx.hooks.control_base_port = 0;
  rx.hooks.adapters = [] {
    discovery::NetworkAdapter wifi;
    wifi.name = "Wi-Fi";
    wifi.type = "wifi";
    wifi.ip = "127.0.0.1";
    return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(std::vector{wifi});
  };
  host.states.tessaly_service->hooks.refresh_pause = std::chrono::milliseconds(10);
  run(tessaly_service::start(host));
  auto r = run(tessaly_service::restart_discovery_service(host, host.states.receiver));
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(registrar->snapshot().size(), 1u);  // the start-up registration and the refresh
  EXPECT_THAT(manifest_capabilities(), HasSubstr(R"("cast":{"available":true,"bindIp":"127.0.0.1",)"));
  // The receiver fails without Wi-Fi, and the restart with it.
  rx.hooks.adapters = [] { return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(); };
  r = run(tessaly_service::restart_discovery_service(host, host.states.receiver));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未检测到可用的 Wi-Fi 网卡，直投接收服务未启动");
}

// The mirroring programs are our children: quitting must end them, or they
// keep the media server's ports for the next start.
TEST_F(Links, ExitEndsTheMirroringPrograms) {
  common::process::SpawnOptions o;
  o.out = o.err = common::process::Stdio::Discard;
  auto sleeper = [&] {
    auto c = common::process::Child::spawn({"sleep", "30"}, o);
    return std::make_shared<common::process::Child>(std::move(*c));
  };
  auto ffmpeg = sleeper(), server = sleeper();
  auto& streaming = *host.states.streaming;
  **streaming.ffmpeg_child->lock() = ffmpeg;
  **streaming.media_server_child.lock() = server;
  core::on_exit(host);
  EXPECT_FALSE(ffmpeg->running());
  EXPECT_FALSE(server->running());
  EXPECT_EQ(**streaming.media_server_child.lock(), nullptr);
}

TEST(NetworkLinksDiagnostics, SnapshotExporterAndAdapterSource) {
  const auto root = fs::temp_directory_path() / ("qv-links-" + std::to_string(::getpid()));
  fs::create_directories(root);
  EnvVar home("HOME", root.c_str()), state("XDG_STATE_HOME", (root / "state").c_str());
  install_network_services();

  auto dir = diagnostics::app_log_dir();
  ASSERT_TRUE(dir);
  fs::create_directories(*dir);
  // The export then shows the archive from a thread that starts programs, and
  // so reads the environment while the test puts it back: the export runs in a
  // process of its own (which starts this test afresh).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LogCapture log;
        auto exported = diagnostics::export_logs((root / "logs.zip").string());
        std::string failed;
        if (!exported) failed = "export: " + exported.error();
        else if (log.count("Failed to export Native WebRTC debug snapshot") != 0) failed = "the snapshot's export failed";
        else if (!fs::exists(*dir / diagnostics::kNativeWebrtcSnapshotFile)) failed = "no snapshot file";
        std::fprintf(stderr, "%s\n", failed.c_str());
        std::error_code ec;
        fs::remove_all(root, ec);
        std::fflush(stderr);
        std::_Exit(failed.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // The device block's wired and Wi-Fi MACs come from the adapter listing.
  std::optional<std::string> wired, wifi;
  if (auto listed = discovery::list_network_adapters()) {
    for (const auto& a : *listed) {
      if (a.type == "ethernet" && !wired) wired = a.mac;
      if (a.type == "wifi" && !wifi) wifi = a.mac;
    }
  }
  const auto info = diagnostics::collect_feedback_device_info();
  EXPECT_EQ(info.wired_mac, wired);
  EXPECT_EQ(info.wifi_mac, wifi);
  fs::remove_all(root);
}

}  // namespace
}  // namespace core
