// The media server as the RTSP path starts it: runtime folder and
// configuration from the shipped resource, its command line, its output
// through the log forwarder, its API with the secret, stopped through its slot.
// Uses the fixed ports 8554 and 39345, so it runs inside the lab.
#include "common/process.hpp"
#include "rtsp/log_forwarder.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "rtsp/zlm_runtime.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/peer_address.hpp"
#include "tests/support/peer_process.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <fstream>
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

// Resident memory of a process, in bytes.
std::size_t rss_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// A program of the hostile peer's, its one JSON line of results.
nlohmann::json peer_result(test_support::PeerProcess& p) {
  auto line = p.line(std::chrono::seconds(60));
  if (!line) return nullptr;
  return nlohmann::json::parse(*line, nullptr, false);
}

std::vector<std::string> hostile(std::vector<std::string> args) {
  args.insert(args.begin(), {"python3", std::string(std::getenv("QV_SOURCE_DIR")) + "/tests/support/hostile_peer.py"});
  return args;
}

// The media server as the RTSP path starts it, its output forwarded to a host.
struct RunningServer {
  explicit RunningServer(const std::string& name) : dir(name) {
    lr::ZlmRuntimeSources src{fs::path(std::getenv("QV_SOURCE_DIR")) / "rtsp" / "zlmediakit.ini", dir.path / "none",
                              dir.path / "data", secret};
    EXPECT_EQ(api_get("/index/api/getMediaList"), "") << "something already serves 127.0.0.1:39345";
    auto p = lr::prepare_zlm_runtime_from(src);
    EXPECT_TRUE(p) << p.error();
    paths = *p;
    std::vector<std::string> argv = {lr::media_server_program().string()};
    for (auto& a : lr::build_media_server_args(paths)) argv.push_back(a);
    auto c = common::process::Child::spawn(argv);
    EXPECT_TRUE(c) << c.error();
    child = std::make_shared<common::process::Child>(std::move(*c));
    lr::spawn_log_forwarder(host, *host.streaming->tasks, child, lr::kFfmpegLogEvent, lr::kMediaServerLabel);
    for (int i = 0; i < 200 && api_get("/index/api/getMediaList?secret=" + secret).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~RunningServer() {
    child->kill();
    for (int i = 0; i < 500; ++i) {
      auto lines = payloads(host);
      if (!lines.empty() && lines.back().find("EXIT] Process terminated") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  test_support::TempDir dir;
  const std::string secret = "5b1c9e2a-7d3f-4a60-8e15-c2d4f6a8b0e1";
  lr::ZlmRuntimePaths paths;
  rtsp_test::FakeHost host;
  lr::SharedChild child;
};

}  // namespace

// A host on the LAN that opens connections without end, or pipelines 20,000
// requests on one without reading the answers, makes the media server print
// at most a bounded number of lines: what reaches the log and the pages is a
// burst and then a steady rate, with counts of the rest. The same host gets
// at most eight connections, which leaves the rest for the TV.
TEST(MediaServerSidecar, AHostileLanHostNeitherFloodsTheLogNorLocksOutOthers) {
  if (!std::getenv("NETLAB_PEER_NS")) GTEST_SKIP() << "runs inside the lab (fixed ports)";
  const std::string self = std::getenv("NETLAB_SELF_IP");
  RunningServer ms("rtsp-hostile");
  const auto started = std::chrono::steady_clock::now();
  const auto before = payloads(ms.host).size();

  {
    test_support::PeerProcess pipeline(hostile({"rtsp-pipeline", self, "8554", "20000"}));
    auto r = peer_result(pipeline);
    ASSERT_TRUE(r.is_object()) << r;
    EXPECT_TRUE(r["closed"].get<bool>()) << "a connection that never reads its answers is let go: " << r;
  }
  test_support::PeerProcess holder(hostile({"rtsp-hold", self, "8554", "12"}));
  auto held = peer_result(holder);
  ASSERT_TRUE(held.is_object());
  EXPECT_EQ(held["held"], 8) << held;
  EXPECT_EQ(held["refused"], 4) << held;
  {
    test_support::PeerProcess flood(hostile({"rtsp-flood", self, "8554", "5"}));
    auto r = peer_result(flood);
    ASSERT_TRUE(r.is_object());
    EXPECT_GT(r["connections"].get<int>(), 100) << r;
  }
  // Another address of the LAN and this machine are still served.
  {
    test_support::PeerAddress second(3);
    test_support::PeerProcess tv(second.from(hostile({"rtsp-hold", self, "8554", "2"})));
    auto r = peer_result(tv);
    EXPECT_EQ(r["held"], 2) << r;
    test_support::PeerProcess local(hostile({"rtsp-hold", "127.0.0.1", "8554", "2"}), false);
    auto l = peer_result(local);
    EXPECT_EQ(l["held"], 2) << l;
  }

  // The refusals are counted, not each logged: the count comes with the
  // next such line, whose interval is 10 s.
  bool counted = false;
  std::vector<std::string> lines;
  for (int i = 0; i < 20 && !counted; ++i) {
    test_support::PeerProcess again(hostile({"rtsp-hold", self, "8554", "1"}));
    (void)peer_result(again);
    lines = payloads(ms.host);
    for (auto& l : lines) counted |= l.find("more since the last such line") != std::string::npos;
    if (!counted) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_TRUE(counted);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double bound = lr::OutputLimiter::kBurst + lr::OutputLimiter::kLinesPerSecond * seconds + 4;
  EXPECT_LT(double(lines.size() - before), bound) << lines.size() << " lines in " << seconds << " s";
  std::uintmax_t log_bytes = 0;
  for (auto& f : fs::directory_iterator(ms.paths.log_dir)) log_bytes += f.file_size();
  EXPECT_LT(log_bytes, 256u * 1024) << "the media server's own log stays small too";
}

// Players that never read, eight from one host: the packets queued for them
// are bounded, and the memory goes back when they leave.
TEST(MediaServerSidecar, PlayersThatNeverReadHoldBoundedMemory) {
  if (!std::getenv("NETLAB_PEER_NS")) GTEST_SKIP() << "runs inside the lab (fixed ports)";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' shadow memory and quarantine of freed blocks make the
  // server's resident size say nothing about what its queues hold.
  GTEST_SKIP() << "a resident-memory measurement: not in sanitizer builds";
#endif
  const std::string self = std::getenv("NETLAB_SELF_IP");
  RunningServer ms("rtsp-hold-memory");
  const pid_t pid = ms.child->pid();
  const auto idle_rss = rss_of(pid);
  auto publisher = common::process::Child::spawn(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
       "testsrc=size=640x360:rate=30", "-t", "120", "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
       "-b:v", "40M", "-minrate", "40M", "-maxrate", "40M", "-bufsize", "4M", "-x264-params", "nal-hrd=cbr",
       "-f", "rtsp", "-rtsp_transport", "tcp", "rtsp://127.0.0.1:8554/live/t"},
      {.out = common::process::Stdio::Discard, .err = common::process::Stdio::Discard});
  ASSERT_TRUE(publisher) << publisher.error();
  struct Stop {
    common::process::Child& child;
    ~Stop() { child.kill(); }  // whatever the test's outcome
  } stop_publisher{*publisher};
  for (int i = 0; i < 300 && api_get("/index/api/getMediaList?secret=" + ms.secret).find(R"("stream":"t")") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::size_t peak = 0;
  {
    test_support::PeerProcess players(hostile({"rtsp-hold", self, "8554", "8", "rtsp://" + self + ":8554/live/t"}));
    auto r = peer_result(players);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["held"], 8) << r;
    // 40 Mbit/s to each of eight: past the bounds within a few seconds.
    for (int i = 0; i < 80; ++i) {
      peak = std::max(peak, rss_of(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_LT(peak, idle_rss + 64u * 1024 * 1024) << "idle " << idle_rss << ", peak " << peak;
  EXPECT_GT(peak, idle_rss + 8u * 1024 * 1024) << "the players did not fill their queues: no test";
  std::size_t after = peak;
  for (int i = 0; i < 200 && after > idle_rss + 8u * 1024 * 1024; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = rss_of(pid);
  }
  EXPECT_LT(after, idle_rss + 8u * 1024 * 1024) << "idle " << idle_rss << ", peak " << peak << ", after " << after;
}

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
  lr::spawn_log_forwarder(host, *host.streaming->tasks, shared, lr::kFfmpegLogEvent, lr::kMediaServerLabel);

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
