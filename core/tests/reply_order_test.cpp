// What a page receives for each command whose reply is a record with a
// declared field order: the reply text the invoke handler hands the shell
// (written as the web channel carries it to the page, whose JSON.parse keeps
// the text's key order), with every record's keys in their declared order.
#include "core/commands.hpp"
#include "core/tests/fake_host.hpp"

#include "console/tests/support.hpp"
#include "diagnostics/app_facts.hpp"
#include "diagnostics/runtime_records.hpp"
#include "shell/invoke.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;
using Keys = std::vector<std::string>;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A child that ends with the test: the fake feedback service, a listener on the lab's peer.
pid_t start_child(const std::vector<std::string>& argv, int* stdout_fd = nullptr) {
  int out[2] = {-1, -1};
  if (stdout_fd && ::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (stdout_fd) ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (stdout_fd) {
    ::close(out[1]);
    *stdout_fd = out[0];
  }
  return pid;
}

void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

struct Reply {
  bool ok = false;
  std::string text;
};

Reply invoke(host::Host& host, const std::string& command, const nlohmann::json& args) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto fut = promise->get_future();
  shell::InvokeRequest request{command, args, "main", "corvel://localhost/"};
  shell::Responder responder([promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
  if (!core::commands::dispatch_invoke(host, request, responder)) return {false, "not routed"};
  // A limit for a hang: the device details alone are some twenty adb runs in a
  // row, each a fresh process of the fake adb, slow on a busy machine.
  if (fut.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return {false, "no reply"};
  return fut.get();
}

Keys keys_of(const OrderedJson& v) {
  Keys out;
  if (v.is_object())
    for (const auto& [k, _] : v.items()) out.push_back(k);
  return out;
}

// One record of one reply: where it sits in the reply (a JSON pointer) and its keys in order.
struct Row {
  const char* command;
  const char* where;
  Keys keys;
  bool lab = false;  // needs the lab's LAN (listeners on 0.0.0.0, broadcasts, a peer host)
};

const Keys kMediaStats = {"videos", "music", "images", "documents", "total_size"};

const Row kRows[] = {
    // Application shell core.
    {"get_receiver_window_state", "", {"fullscreen", "verticalFullscreen"}},

    // Logging, diagnostics and feedback.
    {"get_debug_diagnostics", "",
     {"app_name", "version", "identifier", "session_id", "channel", "debug_mode", "runtime_debug_enabled",
      "runtime_debug_sender_verbose_logs", "build_profile", "log_level", "log_dir", "resource_dir",
      "executable_path", "runtime_state", "has_abnormal_exit", "has_dump", "dump_file", "recent_failure",
      "gstreamer_root", "pkg_config", "path_entries"}},
    {"get_debug_diagnostics", "/runtime_state", {"session_id", "status", "updated_at", "note"}},
    {"get_debug_diagnostics", "/recent_failure", {"source", "title", "detail", "captured_at"}},
    {"get_debug_diagnostics", "/path_entries/0", {"label", "path", "exists"}},
    {"set_runtime_debug_enabled", "", {"enabled", "native_webrtc_sender_verbose_logs", "updated_at"}},
    {"get_recent_debug_log_history", "/0", {"timestamp", "session_id", "source", "level", "message"}},
    {"upload_feedback_logs", "", {"feedback_id", "log_url", "file_name"}},

    // LAN discovery and the native-WebRTC answers.
    {"assess_cast_network", "",
     {"adapter_type", "adapter_name", "local_ip", "network_tier", "signal_percent", "wifi_band", "tv_infra_freq",
      "reason"}},
    {"collect_feedback_hardware_diagnostics", "", {"generated_at", "report_text", "report"}},
    {"collect_feedback_hardware_diagnostics", "/report", {"generated_at", "native_webrtc", "platform"}},
    {"collect_feedback_hardware_diagnostics", "/report/native_webrtc", {"reason", "supported"}},
    {"get_native_webrtc_boot_policy", "", {"native_allowed", "preferred_protocol", "strategy_id", "risk_level", "reason"}},
    {"resolve_native_webrtc_launch_recommendation", "",
     {"strategy_id", "source_kind", "capture_backend", "capture_api", "preferred_encoder_override", "reason",
      "risk_level", "is_cached", "detected_at", "environment_signature"}},
    {"get_network_adapters", "/0",
     {"id", "name", "type", "ip", "mac", "status", "speed", "wifi_band", "wifi_ssid"}, true},
    {"search_devices", "/0", {"id", "name", "ip", "port", "model", "device_type", "service_role", "platform"}, true},

    // Media library and LAN file exchange.
    {"scan_media_folder", "", kMediaStats},
    {"start_media_server", "", kMediaStats, true},
    {"check_media_server_status", "", {"path", "port", "username", "password", "stats", "auto_start"}, true},
    {"check_media_server_status", "/stats", kMediaStats, true},
    {"ensure_transfer_server_started", "", {"path", "port", "ip", "serviceRole"}, true},
    {"check_transfer_server_status", "", {"path", "port", "ip", "serviceRole"}, true},
    {"load_incoming_file_transfer_records", "/0",
     {"id", "fileName", "fileSize", "remotePath", "localFilePath", "targetDirectory", "receivedAt", "fromIp",
      "fromDeviceId", "fromDeviceName", "fromDeviceType", "targetServiceRole", "username"}},

    // TV console over ADB.
    {"get_device_details", "",
     {"model", "android_version", "sdk_version", "serial", "resolution", "density", "ram_total", "ram_used",
      "ram_free", "storage_total", "storage_used", "storage_free", "cpu_hardware", "cpu_cores", "cpu_arch",
      "gpu_renderer", "opengl_version", "uptime", "network_type", "network_ip", "mac_wlan0", "mac_eth0", "wifi_ssid",
      "wifi_rssi", "bluetooth_name", "bluetooth_mac", "bluetooth_enabled"}},
    {"scan_local_network", "/0", {"ip", "port", "name", "model"}, true},
};

class ReplyOrder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qv-order-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("HOME", root_.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    const std::string id = diagnostics::app_facts().identifier;
    const fs::path logs = root_ / ".local/state" / id / "logs";
    const fs::path data = root_ / ".local/share" / id;

    // A log to read back, a runtime record and a panic for the diagnostics.
    write(logs / "青禾投屏.log",
          "[2026-12-14][11:36:48][INFO][quorvane_desktop] [Backend][session:qe-1] hello\n");
    diagnostics::write_runtime_state("running", std::string("application_startup"));
    write(logs / "panic_latest.json",
          R"({"captured_at":"2026-12-14T11:36:48+08:00","location":"a.cpp:1","message":"boom"})");
    write(data / "file-transfer/incoming_records.json",
          R"([{"id":"r1","fileName":"a.txt","fileSize":1,"remotePath":"/a.txt","localFilePath":null,)"
          R"("targetDirectory":"/","receivedAt":"2026-12-14T03:36:48Z","fromIp":null,"fromDeviceId":null,)"
          R"("fromDeviceName":null,"fromDeviceType":null,"targetServiceRole":"file_transfer","username":null}])");
    fs::create_directories(root_ / "media");

    // The feedback service on loopback, its answers successful.
    int out = -1;
    feedback_ = start_child({env("QV_SOURCE_DIR") + "/tests/feedback_service/fake_feedback_service.py"}, &out);
    FILE* f = ::fdopen(out, "r");
    int port = 0;
    if (f && std::fscanf(f, "PORT %d", &port) == 1) {
      const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/nevaroapi";
      ::setenv("QV_FEEDBACK_BASE_URL", base.c_str(), 1);
      ::setenv("QV_FEEDBACK_API_KEY", "QK4TWM2H", 1);
      ::setenv("QV_FEEDBACK_SECRET_KEY", "4b7e0c2a9d13f8e65a0b7c3d2e1f9a86", 1);
    }
    if (f) std::fclose(f);

    // Inside the lab: an adb host on the peer for the LAN scan.
    if (const auto ns = env("NETLAB_PEER_NS"); !ns.empty())
      peer_adb_ = start_child({"/usr/bin/ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
                               "import socket,time\n"
                               "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                               "s.bind(('0.0.0.0', 5555)); s.listen(64)\n"
                               "while True: s.accept()[0].close()\n"});
  }
  static void TearDownTestSuite() {
    stop_child(feedback_);
    stop_child(peer_adb_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static fs::path root_;
  static pid_t feedback_, peer_adb_;
};

fs::path ReplyOrder::root_;
pid_t ReplyOrder::feedback_ = -1;
pid_t ReplyOrder::peer_adb_ = -1;

nlohmann::json args_of(const std::string& command, const fs::path& root) {
  using J = nlohmann::json;
  if (command == "set_runtime_debug_enabled") return J{{"enabled", true}, {"senderVerboseLogs", false}};
  if (command == "resolve_native_webrtc_launch_recommendation")
    return J{{"config",
              {{"device_id", "tv-1"}, {"width", 1920}, {"height", 1080}, {"framerate", 30}, {"bitrate_kbps", 8000},
               {"audio_enabled", false}}}};
  if (command == "scan_media_folder") return J{{"path", (root / "media").string()}};
  if (command == "start_media_server") return J{{"path", (root / "media").string()}, {"port", 28296}};
  if (command == "search_devices") return J{{"mode", "all"}, {"knownIp", "127.0.0.1"}};
  if (command == "get_device_details") return J{{"ip", "127.0.0.1"}, {"port", 5555}};
  return J::object();
}

TEST_F(ReplyOrder, EveryOrderedRecordReachesThePageInItsDeclaredOrder) {
  const bool in_lab = !env("NETLAB_PEER_NS").empty();
  console::testing::FakeAdb adb;
  // A TV that answers one query: details with nothing at all are an error.
  adb.scenario({{"rules",
                 {{{"argv", {"-s", "127.0.0.1:5555", "shell", "getprop", "ro.product.model"}},
                   {"stdout", "MiTV-AXFR0\n"},
                   {"exit", 0}}}}});
  core::fakes::FakeHost host;
  host::WindowSpec receiver;
  receiver.label = "phone-receiver-window";
  ASSERT_TRUE(host.windows().create(receiver));
  // The known-address probe of the device search finds this listener.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor known(io);
  if (in_lab) {
    known = boost::asio::ip::tcp::acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 5990));
  }

  std::map<std::string, Reply> replies;  // one call per command, in the table's order
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.where);
    if (row.lab && !in_lab) continue;
    auto [it, fresh] = replies.try_emplace(row.command);
    if (fresh) it->second = invoke(host, row.command, args_of(row.command, root_));
    const Reply& reply = it->second;
    ASSERT_TRUE(reply.ok) << reply.text;
    const auto value = OrderedJson::parse(reply.text, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << reply.text;
    const OrderedJson::json_pointer where(row.where);
    ASSERT_TRUE(value.contains(where)) << reply.text;
    EXPECT_THAT(keys_of(value.at(where)), ::testing::ElementsAreArray(row.keys)) << reply.text;
  }
  invoke(host, "stop_media_server", nlohmann::json::object());
  invoke(host, "stop_transfer_server", nlohmann::json::object());
}

}  // namespace
