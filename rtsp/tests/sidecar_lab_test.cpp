// The media server as the RTSP path starts it: runtime folder and
// configuration from the shipped resource, its command line, its output
// through the log forwarder, its API with the secret, stopped through its slot.
// Uses the fixed ports 8554 and 39345, so it runs inside the lab.
#include "common/process.hpp"
#include "rtsp/log_forwarder.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "rtsp/zlm_runtime.hpp"
#include "tests/support/file_io.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <thread>

namespace lr = publisher::legacy_rtsp;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// One API request as the application makes it; the whole answer, or "" when nothing listens.
std::string api_get(const std::string& target) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), 39345}, ec);
  if (ec) return "";
  asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:39345\r\nConnection: close\r\n\r\n"), ec);
  std::string all;
  asio::read(s, asio::dynamic_buffer(all), ec);
  return all;
}

std::vector<std::string> payloads(rtsp_test::FakeHost& h) {
  std::vector<std::string> v;
  for (auto& e : h.events()) v.push_back(e.payload.get<std::string>());
  return v;
}

}  // namespace

TEST(MediaServerSidecar, StartsFromThePreparedRuntimeAndAnswersWithTheSecretOnly) {
  if (!std::getenv("NETLAB_PEER_NS")) GTEST_SKIP() << "runs inside the lab (fixed ports)";
  test_support::TempDir dir("rtsp-sidecar");
  const std::string secret = "7e0d2a94-1f6c-4e3b-9d8a-5b2c0e4f6a18";
  lr::ZlmRuntimeSources src{fs::path(std::getenv("QV_SOURCE_DIR")) / "rtsp" / "zlmediakit.ini", dir.path / "none",
                            dir.path / "data", secret};
  // A server left over from another test would answer in its place (same
  // default secret) while this one fails to bind: say so instead.
  ASSERT_EQ(api_get("/index/api/getMediaList"), "") << "something already serves 127.0.0.1:39345";
  auto paths = lr::prepare_zlm_runtime_from(src);
  ASSERT_TRUE(paths) << paths.error();

  std::vector<std::string> argv = {lr::media_server_program().string()};
  for (auto& a : lr::build_media_server_args(*paths)) argv.push_back(a);
  auto child = common::process::Child::spawn(argv);
  ASSERT_TRUE(child) << child.error();
  rtsp_test::FakeHost host;
  auto shared = std::make_shared<common::process::Child>(std::move(*child));
  *(*host.streaming->media_server_child.lock()) = shared;
  lr::spawn_log_forwarder(host, shared, lr::kFfmpegLogEvent, lr::kMediaServerLabel);

  std::string ok;
  for (int i = 0; i < 100 && ok.empty(); ++i) {
    ok = api_get("/index/api/getMediaList?secret=" + secret + "&schema=rtsp&app=live&stream=screen");
    if (ok.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("\r\n\r\n{\"code\":0,\"data\":[]}"), std::string::npos) << ok;
  const std::string refused = api_get("/index/api/getMediaList?secret=00000000-0000-0000-0000-000000000000&schema=rtsp");
  EXPECT_NE(refused.find("\"code\":-100"), std::string::npos) << refused;

  // Stopping through the slot ends the forwarder with the exit line.
  std::exchange(**host.streaming->media_server_child.lock(), nullptr)->kill();
  std::vector<std::string> lines;
  for (int i = 0; i < 500; ++i) {
    lines = payloads(host);
    if (!lines.empty() && lines.back() == "[RTSP ZLMediaKit EXIT] Process terminated with code None") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[RTSP ZLMediaKit EXIT] Process terminated with code None");
  bool listening = false;
  for (auto& l : lines) {
    listening |= l.starts_with("[RTSP ZLMediaKit STDOUT] ") && l.find("RTSP server listening on 0.0.0.0:8554") != std::string::npos;
    EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  EXPECT_TRUE(listening);
  // Its log file is in the runtime folder's log folder.
  EXPECT_FALSE(fs::is_empty(paths->log_dir));
}
