// Debian's adb through the runner, against a server of its own on a private
// port (loopback only; the server looks for emulators on 127.0.0.1).
#include "console/adb.hpp"
#include "console/connect.hpp"

#include "console/tests/support.hpp"

#include <boost/asio/ip/tcp.hpp>

using namespace console;
using namespace console::testing;

namespace {

class RealAdb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/adb")) GTEST_SKIP() << "Debian's adb is not installed";
    ::setenv("ADB", "/usr/bin/adb", 1);
    // A server port of our own: no other adb server on this machine is touched.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(a.local_endpoint().port()).c_str(), 1);
  }
  void TearDown() override { (void)run(execute_adb_command({"kill-server"})); }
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
