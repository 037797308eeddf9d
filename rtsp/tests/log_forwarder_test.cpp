#include "rtsp/log_forwarder.hpp"

#include "common/log.hpp"
#include "common/process.hpp"
#include "rtsp/tests/fake_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace lr = publisher::legacy_rtsp;
using rtsp_test::FakeHost;

namespace {

struct LogCapture {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> lines;  // target, message
  LogCapture() {
    common::logging::set_sink([this](common::logging::Level level, std::string_view target, std::string_view msg) {
      if (level != common::logging::Level::Info) return;
      std::lock_guard l(m);
      lines.emplace_back(std::string(target), std::string(msg));
    });
  }
  ~LogCapture() { common::logging::set_sink({}); }
  std::vector<std::string> messages() {
    std::lock_guard l(m);
    std::vector<std::string> v;
    for (auto& [t, msg] : lines) {
      EXPECT_EQ(t, lr::kRtspLogTarget);
      v.push_back(msg);
    }
    return v;
  }
};

std::vector<std::string> payloads(FakeHost& h) {
  std::vector<std::string> v;
  for (auto& e : h.events()) {
    EXPECT_EQ(e.name, "ffmpeg-log");
    v.push_back(e.payload.get<std::string>());
  }
  return v;
}

// Forwards a child's output until its exit line has been emitted.
std::vector<std::string> forward(FakeHost& h, lr::SharedChild child, const char* label,
                                 const std::function<void()>& while_running = {}) {
  lr::spawn_log_forwarder(h, *h.streaming->tasks, child, lr::kFfmpegLogEvent, label);
  if (while_running) while_running();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    auto p = payloads(h);
    if (!p.empty() && p.back().find("EXIT] Process terminated") != std::string::npos) return p;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no exit line";
  return payloads(h);
}

lr::SharedChild sh(const std::string& script) {
  auto c = common::process::Child::spawn({"sh", "-c", script});
  EXPECT_TRUE(c) << c.error();
  return std::make_shared<common::process::Child>(std::move(*c));
}

}  // namespace

TEST(LogForwarder, FfmpegNoiseIsDroppedUnlessRescued) {
  struct Case {
    std::string line;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{"[avfoundation] Selected pixel format (yuyv422) is not supported", false},
                                         {"Supported pixel formats:", false},
                                         {"  bgr0", false},
                                         {"Error opening input: uyvy422 missing", true},
                                         {"frame=  10 fps=0.0 nv12", true},
                                         {"Output #0, rtsp, to 'rtsp://x' nv12", true},
                                         {"error: nv12 (lower case does not rescue)", false},
                                         {"Stream #0:0: Video: h264", true}})
    EXPECT_EQ(lr::forwarded_stderr_line(lr::kFfmpegLabel, c.line).has_value(), c.kept) << c.line;
  // Other labels are never filtered on standard error.
  EXPECT_EQ(lr::forwarded_stderr_line(lr::kMediaServerLabel, " Host : x uyvy422 "),
            "[RTSP ZLMediaKit] Host : x uyvy422");
  EXPECT_EQ(lr::forwarded_stderr_line(lr::kFfmpegLabel, " \t\r\n"), std::nullopt);
  EXPECT_EQ(lr::forwarded_stderr_line(lr::kFfmpegLabel, "bad \xff byte"), "[RTSP FFmpeg] bad \xEF\xBF\xBD byte");
}

TEST(LogForwarder, MediaServerStdoutNoise) {
  struct Case {
    std::string line;
    bool kept;
  };
  for (const auto& c : std::vector<Case>{{"# header:", false},
                                         {"  # content:  ", false},
                                         {"# header: x", true},
                                         {"Host : 127.0.0.1", false},
                                         {"Host: 127.0.0.1", true},
                                         {"GET /index/api/getMediaList?secret=s", false},
                                         {"x ~mediakit::RtspSession y", false},
                                         {"RTSP播放器(//)断开:end of file", false},
                                         {"publisher online live/t", true}})
    EXPECT_EQ(lr::forwarded_stdout_line(lr::kMediaServerLabel, c.line).has_value(), c.kept) << c.line;
  EXPECT_EQ(lr::forwarded_stdout_line(lr::kMediaServerLabel, "# header: x"), "[RTSP ZLMediaKit STDOUT] # header: x");
  // ffmpeg's standard output is never filtered.
  EXPECT_EQ(lr::forwarded_stdout_line(lr::kFfmpegLabel, "Host : nv12"), "[RTSP FFmpeg STDOUT] Host : nv12");
}

TEST(LogForwarder, ChildOutputReachesLogAndInterfaceButNotRecentLines) {
  LogCapture log;  // outlives the runtime threads that log
  FakeHost host(2);
  auto p = forward(host,
                   sh("printf 'Stream #0:0: Video\\n   \\nSelected pixel format nv12\\n' >&2; "
                      "echo 'plain out'; echo 'frame=  5 speed=1x' >&2; exit 3"),
                   lr::kFfmpegLabel);
  // The two streams are read side by side; within each the order holds.
  std::vector<std::string> err, out;
  for (auto& s : p) (s.starts_with("[RTSP FFmpeg STDOUT]") ? out : err).push_back(s);
  EXPECT_EQ(out, std::vector<std::string>{"[RTSP FFmpeg STDOUT] plain out"});
  EXPECT_EQ(err, (std::vector<std::string>{"[RTSP FFmpeg] Stream #0:0: Video", "[RTSP FFmpeg] frame=  5 speed=1x",
                                           "[RTSP FFmpeg EXIT] Process terminated with code Some(3)"}));
  EXPECT_EQ(log.messages(), p);  // each line logged as emitted, log first
  EXPECT_TRUE((*host.state<lr::StreamingState>().recent_logs.lock())->empty());
}

TEST(LogForwarder, KilledChildReportsNoneAndMediaServerNoiseIsDropped) {
  FakeHost host(2);
  auto child = sh("echo 'Host : 127.0.0.1'; echo '# header:'; echo 'ready'; exec sleep 30");
  // The state's slot shares the handle: killing through it ends the forwarder.
  *(*host.state<lr::StreamingState>().media_server_child.lock()) = child;
  auto p = forward(host, child, lr::kMediaServerLabel, [&] {
    for (int i = 0; i < 500 && payloads(host).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto slot = host.state<lr::StreamingState>().media_server_child.lock();
    std::exchange(**slot, nullptr)->kill();
  });
  EXPECT_EQ(p, (std::vector<std::string>{"[RTSP ZLMediaKit STDOUT] ready",
                                         "[RTSP ZLMediaKit EXIT] Process terminated with code None"}));
}

TEST(LogForwarder, ExitCodeZeroAndRuntimeLog) {
  FakeHost host(2);
  EXPECT_EQ(forward(host, sh("true"), lr::kFfmpegLabel),
            std::vector<std::string>{"[RTSP FFmpeg EXIT] Process terminated with code Some(0)"});
  host.clear_events();

  LogCapture log;
  lr::emit_runtime_log(host, "[RTSP] starting url=rtsp://x/live/t");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[RTSP] starting url=rtsp://x/live/t"});
  EXPECT_EQ(payloads(host), std::vector<std::string>{"[RTSP] starting url=rtsp://x/live/t"});
  for (int i = 0; i < 300; ++i) lr::record_rtsp_log(host, "line " + std::to_string(i));
  auto g = host.state<lr::StreamingState>().recent_logs.lock();
  ASSERT_EQ((*g)->size(), 256u);
  EXPECT_EQ((*g)->front(), "line 44");
  EXPECT_EQ((*g)->back(), "line 299");
}

// A child's output past the burst: lines pass at the steady rate, the rest
// are counted; a line repeated back to back is counted, not repeated; each
// count comes out before the next line that passes, or at flush().
TEST(OutputLimiter, CoalescesRepeatsAndCountsWhatItHoldsBack) {
  lr::OutputLimiter limiter("RTSP ZLMediaKit", 2, 3);
  const auto t0 = common::RateClock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> out;
  auto admit = [&](const std::string& line, common::RateClock::duration at) {
    for (auto& l : limiter.admit(line, t0 + at)) out.push_back(l);
  };
  admit("a", {});
  admit("a", {});
  admit("a", {});
  admit("b", {});  // the repeats of a come first; repeats cost nothing
  admit("c", {});
  for (int i = 0; i < 10; ++i) admit("flood " + std::to_string(i), {});  // past the burst of three
  admit("d", std::chrono::milliseconds(400));                             // not yet a token
  admit("e", std::chrono::milliseconds(500));                             // one token after half a second
  admit("e", std::chrono::milliseconds(500));
  admit("f", std::chrono::milliseconds(600));
  for (auto& l : limiter.flush()) out.push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{
                     "a",
                     "[RTSP ZLMediaKit] the line before was repeated 2 more times",
                     "b",
                     "c",
                     "[RTSP ZLMediaKit] 11 lines not shown: more than 2 lines a second",
                     "e",
                     "[RTSP ZLMediaKit] the line before was repeated 1 more time",
                     "[RTSP ZLMediaKit] 1 line not shown: more than 2 lines a second",
                 }));
  EXPECT_TRUE(limiter.flush().empty());
}

// A flood from the child reaches the log and the pages as a bounded number
// of lines, with the count of the rest, and the exit line still comes last.
TEST(LogForwarder, AFloodOfOutputIsBoundedAndCounted) {
  FakeHost h;
  LogCapture log;
  auto lines = forward(h, sh("i=0; while [ $i -lt 5000 ]; do echo \"RTSP connection refused $i\"; i=$((i+1)); done"),
                       lr::kMediaServerLabel);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[RTSP ZLMediaKit EXIT] Process terminated with code Some(0)");
  EXPECT_LT(lines.size(), 260u);
  EXPECT_EQ(lines.size(), log.messages().size()) << "the log holds what the pages get";
  std::size_t shown = 0, counted = 0;
  const std::regex count(R"(^\[RTSP ZLMediaKit\] (\d+) lines? not shown)");
  for (auto& l : lines) {
    std::smatch m;
    if (l.find("STDOUT] RTSP connection refused") != std::string::npos) ++shown;
    else if (std::regex_search(l, m, count)) counted += std::stoul(m[1]);
  }
  EXPECT_EQ(shown + counted, 5000u);
}
