#include "rtsp/events.hpp"

#include "common/json_text.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "rtsp/streaming_state.hpp"
#include "tests/support/file_io.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>

namespace lr = publisher::legacy_rtsp;
using rtsp_test::FakeHost;

namespace {

lr::StreamingState& streaming(FakeHost& h) { return h.state<lr::StreamingState>(); }

lr::RtspSenderStateEvent state_event(std::uint64_t n) {
  return {n, "streaming", "native_rtsp_publish", std::nullopt, std::nullopt, false};
}

}  // namespace

TEST(RtspEvents, HistoryKeepsTheLast256WhileEveryEventIsEmitted) {
  FakeHost host(1);
  for (std::uint64_t i = 1; i <= 257; ++i) lr::emit_rtsp_sender_state(host, state_event(i));
  auto g = streaming(host).sender_state_history.lock();
  ASSERT_TRUE(g);
  ASSERT_EQ((*g)->size(), 256u);
  EXPECT_EQ((*g)->front().session_id, 2u);
  EXPECT_EQ((*g)->back().session_id, 257u);
  EXPECT_EQ(host.count("rtsp-sender-state"), 257u);
}

TEST(RtspEvents, PayloadsKeepFieldOrderAndWriteNonFiniteAsNull) {
  FakeHost host(1);
  lr::RtspRuntimeStatsEvent s;
  s.session_id = 3;
  s.phase = "running";
  s.backend = "legacy_avfoundation";
  s.width = 1280;
  s.video_fps = 24.5;
  s.audio_packet_rate = std::nan("");
  s.total_bitrate_kbps = INFINITY;
  lr::emit_rtsp_runtime_stats(host, s);
  lr::emit_rtsp_startup_stage(host, {7, "spawn", "ok", "b", "sum", "d", std::nullopt});
  lr::emit_rtsp_sender_state(host, {1, "failed", "b", std::nullopt, "boom", true});
  auto ev = host.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].name, "rtsp-runtime-stats");
  EXPECT_EQ(common::json_text_of(ev[0].payload),
            R"({"session_id":3,"phase":"running","backend":"legacy_avfoundation","audio_enabled":false,)"
            R"("width":1280,"height":null,"video_fps":24.5,"audio_packet_rate":null,"video_bitrate_kbps":null,)"
            R"("audio_bitrate_kbps":null,"total_bitrate_kbps":null,"startup_latency_ms":null,"last_error":null})");
  EXPECT_EQ(common::json_text_of(ev[1].payload),
            R"({"session_id":7,"stage":"spawn","status":"ok","backend":"b","summary":"sum","detail":"d","last_error":null})");
  EXPECT_EQ(common::json_text_of(ev[2].payload),
            R"({"session_id":1,"state":"failed","backend":"b","detail":null,"last_error":"boom","recoverable":true})");
  // The histories hold what was sent.
  auto g = streaming(host).startup_stage_history.lock();
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->size(), 1u);
}

TEST(RtspEvents, PoisonedHistoryDropsItsEventsOnlyAndResetStopsThere) {
  FakeHost host(1);
  auto& st = streaming(host);
  lr::record_rtsp_sender_state(host, state_event(1));
  lr::record_rtsp_startup_stage(host, {1, "a", "b", "c", "d", {}, {}});
  lr::record_rtsp_runtime_stats(host, {});
  // A holder that fails inside poisons the list.
  try {
    auto g = st.runtime_stats_history.lock();
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(st.runtime_stats_history.is_poisoned());
  lr::record_rtsp_runtime_stats(host, {});           // dropped silently
  lr::record_rtsp_sender_state(host, state_event(2));  // other lists still work
  {
    auto g = st.sender_state_history.lock();
    EXPECT_EQ((*g)->size(), 2u);
  }
  {
    auto g = st.recent_logs.lock();
    (*g)->push_back("line");
  }
  EXPECT_EQ(lr::reset_rtsp_debug_history(st), std::optional<std::string>("poisoned lock: another task failed inside"));
  EXPECT_TRUE((*st.recent_logs.lock())->empty());
  EXPECT_TRUE((*st.sender_state_history.lock())->empty());
  EXPECT_EQ((*st.startup_stage_history.lock())->size(), 1u);

  lr::StreamingState fresh;
  (*fresh.recent_logs.lock())->push_back("x");
  (*fresh.startup_stage_history.lock())->push_back({});
  EXPECT_EQ(lr::reset_rtsp_debug_history(fresh), std::nullopt);
  EXPECT_TRUE((*fresh.startup_stage_history.lock())->empty());
}

namespace {

// Accepts one connection on 127.0.0.1 and keeps what the client wrote.
struct OneShotServer {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::string received;
  std::thread thread;
  std::uint16_t port() { return acceptor.local_endpoint().port(); }
  void start() {
    thread = std::thread([this] {
      boost::asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      acceptor.accept(s, ec);
      if (ec) return;
      char buf[4096];
      for (;;) {
        auto n = s.read_some(boost::asio::buffer(buf), ec);
        received.append(buf, n);
        if (ec) break;
      }
    });
  }
  // A connection of our own ends an accept that is still waiting (nothing was sent).
  void finish() {
    boost::asio::io_context c;
    boost::asio::ip::tcp::socket d(c);
    boost::system::error_code ec;
    d.connect({boost::asio::ip::make_address("127.0.0.1"), port()}, ec);
    d.close();
    thread.join();
  }
};

}  // namespace

TEST(RtspDebugHook, PostsToTheNamedServerOnlyWhenTheFileIsComplete) {
  test_support::TempDir dir("rtsp-dbg");
  const auto env = dir.path / ".dbg" / "windows-rtsp-lag.env";
  struct Case {
    std::string file_template;  // %PORT% replaced
    std::string want_path;      // empty: nothing sent
  };
  const std::vector<Case> cases = {
      {"DEBUG_SERVER_URL= http://127.0.0.1:%PORT%/ingest/abc \r\nDEBUG_SESSION_ID=s1\n", "/ingest/abc"},
      {"DEBUG_SESSION_ID=old\nDEBUG_SERVER_URL=http://127.0.0.1:%PORT%\nDEBUG_SESSION_ID=s1\n", "/event"},
      {"DEBUG_SERVER_URL=https://127.0.0.1:%PORT%/x\nDEBUG_SESSION_ID=s1\n", ""},
      {"DEBUG_SERVER_URL=http://127.0.0.1:%PORT%/x\n", ""},
  };
  for (const auto& c : cases) {
    OneShotServer server;
    std::string text = c.file_template;
    text.replace(text.find("%PORT%"), 6, std::to_string(server.port()));
    test_support::write_file(env, text);
    server.start();
    lr::detail::report_debug_event_in(dir.path.string(), "pre-fix", "B", "loc", "msg", {{"line", "frame=1"}});
    // The hook has closed its connection when it returns.
    server.finish();
    if (c.want_path.empty()) {
      EXPECT_EQ(server.received, "") << text;
      continue;
    }
    const auto head_end = server.received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << server.received;
    const std::string body = server.received.substr(head_end + 4);
    EXPECT_TRUE(server.received.starts_with("POST " + c.want_path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                            std::to_string(server.port()) +
                                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"))
        << server.received;
    auto j = nlohmann::json::parse(body);
    EXPECT_EQ(j["sessionId"], "s1");
    EXPECT_EQ(j["runId"], "pre-fix");
    EXPECT_EQ(j["hypothesisId"], "B");
    EXPECT_EQ(j["data"]["line"], "frame=1");
    EXPECT_TRUE(body.starts_with(R"({"data":{"line":"frame=1"},"hypothesisId":"B","location":"loc","msg":"msg","runId":"pre-fix","sessionId":"s1","ts":)"));
  }
  // No file at all: nothing happens (and nothing throws).
  lr::detail::report_debug_event_in((dir.path / "none").string(), "r", "A", "l", "m", nullptr);
}

// A collector that takes no connection (its queue is full) holds the hook no
// longer than its budget: every ffmpeg status line passes through here.
TEST(RtspDebugHook, ACollectorThatDoesNotAnswerHoldsTheCallerOnlyBriefly) {
  test_support::TempDir dir("rtsp-dbg-stall");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor full(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  const auto port = full.local_endpoint().port();
  std::vector<int> queued;  // never accepted: they fill the queue
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    queued.push_back(fd);
  }
  test_support::write_file(dir.path / ".dbg" / "windows-rtsp-lag.env",
                           "DEBUG_SERVER_URL=http://127.0.0.1:" + std::to_string(port) + "/x\nDEBUG_SESSION_ID=s\n");
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) lr::detail::report_debug_event_in(dir.path.string(), "r", "A", "l", "m", nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  for (int fd : queued) ::close(fd);
}
