// Debian's adb through the runner, against a server of its own on a private
// port (loopback only; the server looks for emulators on 127.0.0.1), and
// against a fake TV speaking the device side of the ADB protocol.
#include "console/adb.hpp"
#include "console/connect.hpp"
#include "console/details.hpp"
#include "common/process.hpp"

#include "console/tests/support.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <thread>

using namespace console;
using namespace console::testing;

namespace {

class RealAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/adb")) GTEST_SKIP() << "Debian's adb is not installed";
    ::setenv("ADB", "/usr/bin/adb", 1);
    // adb keeps its key pair under HOME/.android: a home of the test's own.
    home_ = make_temp_dir("home");
    const char* h = std::getenv("HOME");
    saved_home_ = h ? h : "";
    ::setenv("HOME", home_.c_str(), 1);
    // A server port of our own: no other adb server on this machine is touched.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(a.local_endpoint().port()).c_str(), 1);
  }
  void TearDown() override {
    (void)run(execute_adb_command({"kill-server"}));
    if (home_.empty()) return;
    ::setenv("HOME", saved_home_.c_str(), 1);
    fs::remove_all(home_);
  }
  fs::path home_;
  std::string saved_home_;
};

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

}  // namespace

TEST_F(RealAdb, ServerLifecycleThroughTheRunner) {
  auto version = run(execute_adb_command({"version"}));
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(version->get<std::string>().rfind("Android Debug Bridge version ", 0), 0u);

  const auto t0 = std::chrono::steady_clock::now();
  auto started = run(execute_adb_command({"start-server"}));
  ASSERT_TRUE(started) << started.error();
  // The server it forks lives on; the step does not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));

  auto devices = run(execute_adb_command({"devices"}));
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(devices->get<std::string>().rfind("List of devices attached\n", 0), 0u);

  auto killed = run(execute_adb_command({"kill-server"}));
  EXPECT_TRUE(killed) << (killed ? "" : killed.error());

  auto bad = run(execute_adb_command({"no-such-command"}));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("no-such-command"), std::string::npos) << bad.error();
}

TEST_F(RealAdb, ConnectToAClosedLoopbackPortFailsAfterOneRestart) {
  const auto port = closed_port();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  ::testing::internal::CaptureStdout();
  auto r = run(connect_adb("127.0.0.1", port));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  // adb answers "failed to connect" with exit code 0.
  EXPECT_EQ(r.error(), "重启ADB服务后仍无法通信 (可能设备离线或网络不可达)。\nADB响应 (Code: 0): failed to connect to '" +
                           target + "': Connection refused\n");
  EXPECT_EQ(out, "[ADB] Connection attempt 1 failed/unstable (Code: 0). Restarting ADB server...\n");
}

namespace {

// The fake TV on a loopback port, answering shell command lines.
class FakeTv {
 public:
  explicit FakeTv(const nlohmann::json& answers) : dir_(make_temp_dir("tv")), port_(closed_port()) {
    write_file(dir_ / "answers.json", answers.dump());
    auto child = common::process::Child::spawn(
        {(source_dir() / "console/tests/fake_adbd.py").string(), std::to_string(port_), (dir_ / "answers.json").string()},
        {common::process::Stdio::Discard, common::process::Stdio::Inherit});
    if (!child) throw std::runtime_error(child.error());
    child_.emplace(std::move(*child));
    boost::asio::io_context io;
    for (int i = 0; i < 100; ++i) {
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the fake TV did not come up");
  }
  ~FakeTv() {
    child_->kill();
    (void)run(child_->wait());
    fs::remove_all(dir_);
  }
  std::uint16_t port() const { return port_; }

 private:
  fs::path dir_;
  std::uint16_t port_;
  std::optional<common::process::Child> child_;
};

}  // namespace

TEST_F(RealAdb, ConnectVerifyAndDetailsOfAFakeTvOverTheWire) {
  // The Wi-Fi TV of the golden sheet; this protocol carries no exit status,
  // so every query of that sheet has its answer.
  nlohmann::json answers{{"echo ok", "ok\n"}};
  const auto sheet = nlohmann::json::parse(read_file(source_dir() / "console/tests/data/details_wifi_tv.json"));
  for (const auto& a : sheet["answers"]) {
    std::string line;
    for (const auto& q : a["q"]) line += (line.empty() ? "" : " ") + q.get<std::string>();
    answers[line] = a.value("out", "");
  }
  FakeTv tv(answers);
  const std::string target = "127.0.0.1:" + std::to_string(tv.port());

  ::testing::internal::CaptureStdout();
  auto connected = run(connect_adb("127.0.0.1", tv.port()));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ(*connected, "connected to " + target + "\n");
  EXPECT_EQ(out, "");  // verified at the first attempt: no restart

  auto echoed = run(execute_adb_command({"-s", target, "shell", "echo", "ok"}));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(*echoed, "ok\n");

  auto details = run(get_device_details("127.0.0.1", tv.port()));
  ASSERT_TRUE(details) << details.error();
  EXPECT_EQ(*details, nlohmann::ordered_json::parse(read_file(source_dir() / "console/tests/data/details_wifi_tv.golden.json")));
}

TEST_F(RealAdb, TvThatNeverAcceptsTheKeyGetsTheAuthorisationMessage) {
  FakeTv tv({{"__unauthorized__", true}, {"echo ok", "ok\n"}});
  ::testing::internal::CaptureStdout();
  auto r = run(connect_adb("127.0.0.1", tv.port()));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnauthorisedMessage);
  EXPECT_EQ(out, "");  // no server restart for a refusal
  EXPECT_TRUE(fs::exists(home_ / ".android/adbkey"));
}
