// The raw-frame pump between a capture stream and ffmpeg's standard input
// (here a shell that stores what it reads), and the stop routines that
// empty the streaming state.
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "rtsp/legacy_rtsp.hpp"
#include "rtsp/native_video_pump.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/process_threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace lr = publisher::legacy_rtsp;
using namespace std::chrono_literals;

namespace {

// A capture stream that hands the same sample over and over.
struct FakeStreams : lr::DisplayStreams {
  std::vector<std::uint32_t> ids = {7};
  std::vector<std::uint8_t> pixels;
  lr::ScreenSample sample;
  bool deliver = true;

  struct Stream : lr::DisplayStream {
    std::atomic<bool> halt{false};
    std::thread t;
    ~Stream() override { (void)Stream::stop_now(); }
    std::expected<void, std::string> stop_now() {
      halt = true;
      if (t.joinable()) t.join();
      return {};
    }
    std::expected<void, std::string> stop() override { return stop_now(); }
  };
  std::expected<std::vector<std::uint32_t>, std::string> display_ids() override { return ids; }
  std::expected<std::unique_ptr<lr::DisplayStream>, std::string> start(const lr::DisplayStreamConfig&,
                                                                       lr::SampleCallback cb) override {
    auto s = std::make_unique<Stream>();
    auto* raw = s.get();
    lr::ScreenSample sm = sample;
    sm.data = pixels.data();
    sm.size = pixels.size();
    const bool go = deliver;
    s->t = std::thread([raw, cb, sm, go] {
      while (!raw->halt) {
        if (go) cb(sm);
        std::this_thread::sleep_for(10ms);
      }
    });
    return s;
  }
};

capture::macos::NativeDisplayTarget target() {
  capture::macos::NativeDisplayTarget t;
  t.source_id = "monitor-0";
  t.source_name = "screen";
  t.strategy = "test";
  t.monitor_index = 0;
  t.display_id = 7;
  return t;
}

// An ffmpeg stand-in that keeps what it reads.
lr::SharedChild reader(const std::filesystem::path& out) {
  common::process::SpawnOptions o;
  o.in = common::process::Stdio::Capture;
  o.out = o.err = common::process::Stdio::Discard;
  auto c = common::process::Child::spawn({"sh", "-c", "cat > '" + out.string() + "'"}, o);
  return std::make_shared<common::process::Child>(std::move(*c));
}

std::vector<std::string> lines(rtsp_test::FakeHost& h) {
  std::vector<std::string> v;
  for (auto& e : h.events())
    if (e.name == "ffmpeg-log") v.push_back(common::plain_json(e.payload).get<std::string>());
  return v;
}

bool has(const std::vector<std::string>& v, const std::string& text) {
  return std::find(v.begin(), v.end(), text) != v.end();
}

std::string file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

lr::MirrorConfig sized(std::uint32_t w, std::uint32_t h, std::uint32_t fps = 30) {
  lr::MirrorConfig c;
  c.width = w;
  c.height = h;
  c.framerate = fps;
  return c;
}

}  // namespace

// A pump's surroundings: the host, ffmpeg's slot holding the stand-in, the capture.
struct PumpRig {
  test_support::TempDir dir{"pump"};
  rtsp_test::FakeHost host;
  lr::FfmpegSlot slot = host.streaming->ffmpeg_child;
  lr::SharedChild child = reader(dir.path / "frames");
  FakeStreams streams;
  PumpRig() { **slot->lock() = child; }
};

TEST(NativeVideoPump, PaddedRowsReachFfmpegWithoutPaddingAndStopCountsFrames) {
  PumpRig rig;
  auto& [dir, host, slot, child, streams] = rig;
  // 2x2 pixels, 12 bytes a row: 8 of picture, 4 of padding (0xEE).
  streams.pixels = {1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE, 0xEE, 0xEE, 9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE};
  streams.sample = {true, true, 2, 2, 12};
  auto pump = lr::start_native_video_pump_with(host, slot, sized(2, 2), target(), streams);
  ASSERT_TRUE(pump) << pump.error();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE((*pump)->stop_and_join());
  child->close_stdin();
  for (int i = 0; i < 100 && child->running(); ++i) std::this_thread::sleep_for(10ms);
  const std::string bytes = file(dir.path / "frames");
  ASSERT_FALSE(bytes.empty());
  ASSERT_EQ(bytes.size() % 16, 0u);
  EXPECT_EQ(bytes.substr(0, 16), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16));
  const auto v = lines(host);
  EXPECT_TRUE(has(v, "[Native RTSP Input] First frame pumped into ffmpeg stdin; RTSP stream can continue startup"));
  EXPECT_TRUE(has(v, "[Native RTSP Input] Temporary stability cap applied: requested 30 FPS, using 25 FPS for rawvideo pipe path"));
  EXPECT_TRUE(has(v, "[Native RTSP Input] ScreenCaptureKit stopped after sending " + std::to_string(bytes.size() / 16) +
                         " frame(s)"))
      << ::testing::PrintToString(v);
}

// A handle that goes without its stop (a start whose result nobody took)
// stops the pump and waits for it: neither the pump nor its capture runs on.
TEST(NativeVideoPump, DroppingTheHandleStopsAndJoinsThePump) {
  PumpRig rig;
  rig.streams.pixels.assign(16, 1);
  rig.streams.sample = {true, true, 2, 2, 8};
  // By name: other threads of the program (an earlier case's) may end meanwhile.
  constexpr std::string_view kPump = "rtsp-pump";
  ASSERT_EQ(test_support::threads_named(kPump), 0u);
  auto pump = lr::start_native_video_pump_with(rig.host, rig.slot, sized(2, 2, 25), target(), rig.streams);
  ASSERT_TRUE(pump) << pump.error();
  EXPECT_GE(test_support::threads_named(kPump), 1u);  // with the threads it starts, which inherit the name
  pump->reset();
  EXPECT_EQ(test_support::threads_settled_at(0, std::chrono::seconds(5), kPump), 0u)
      << "the pump's thread outlived its handle";
  EXPECT_TRUE(rig.child->running());  // a stop, not a failure: ffmpeg is the stop routine's to end
  rig.child->kill();
}

TEST(NativeVideoPump, FailuresBeforeTheFirstFrame) {
  struct Case {
    const char* name;
    std::function<void(FakeStreams&)> setup;
    bool with_child;
    std::string starter_error;
    std::string logged;  // "" : no error line
    bool child_killed;
  } cases[] = {
      {"display gone", [](FakeStreams& s) { s.ids = {8}; }, true,
       "Native RTSP input thread exited before reporting first-frame readiness",
       "[Native RTSP Input ERROR] Resolved ScreenCaptureKit display 7 is no longer available", true},
      // What ffmpeg was told (2x2) and what came (4x1) differ: no frame goes in.
      {"wrong frame size", [](FakeStreams& s) { s.sample = {true, true, 3, 1, 12}; s.pixels.assign(12, 0); }, true,
       "Native RTSP input thread exited before reporting first-frame readiness",
       "[Native RTSP Input ERROR] Native RTSP frame of 12 bytes does not match ffmpeg's 2x2 bgra input (16 bytes)",
       true},
      {"no ffmpeg", [](FakeStreams&) {}, false,
       "Native RTSP input thread exited before reporting first-frame readiness",
       "[Native RTSP Input ERROR] ffmpeg child disappeared while writing native frames", false},
      {"silent capture", [](FakeStreams& s) { s.deliver = false; }, true,
       "Native RTSP input did not deliver the first frame within 1800 ms", "", false},
      // Rows shorter than the data claims: the callback stops the stream.
      {"short buffer", [](FakeStreams& s) { s.sample = {true, true, 2, 2, 12}; s.pixels.assign(14, 0); }, true,
       "Native RTSP input thread exited before reporting first-frame readiness", "", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir("pump");
    rtsp_test::FakeHost host;
    auto slot = host.streaming->ffmpeg_child;
    lr::SharedChild child;
    if (c.with_child) **slot->lock() = child = reader(dir.path / "frames");
    FakeStreams streams;
    streams.pixels.assign(16, 1);
    streams.sample = {true, true, 2, 2, 8};
    c.setup(streams);
    auto pump = lr::start_native_video_pump_with(host, slot, sized(2, 2, 25), target(), streams);
    ASSERT_FALSE(pump);
    EXPECT_EQ(pump.error(), c.starter_error);
    const auto v = lines(host);
    if (!c.logged.empty()) {
      EXPECT_TRUE(has(v, c.logged)) << ::testing::PrintToString(v);
    }
    if (child) {
      for (int i = 0; i < 100 && c.child_killed && child->running(); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(!child->running(), c.child_killed);
      EXPECT_EQ(**slot->lock() == nullptr, c.child_killed);
      child->kill();
    }
    EXPECT_TRUE(file(dir.path / "frames").empty());
  }
}

TEST(StopRoutines, EmptySlotsPoisonAndChildren) {
  rtsp_test::FakeHost host;
  auto& s = *host.streaming;
  EXPECT_TRUE(lr::stop_existing_processes(s));

  common::process::SpawnOptions o;
  o.out = o.err = common::process::Stdio::Discard;
  auto ffmpeg = std::make_shared<common::process::Child>(std::move(*common::process::Child::spawn({"sleep", "30"}, o)));
  auto server = std::make_shared<common::process::Child>(std::move(*common::process::Child::spawn({"sleep", "30"}, o)));
  **s.ffmpeg_child->lock() = ffmpeg;
  **s.media_server_child.lock() = server;
  // A poisoned mode slot is the answer, but nothing else is left running.
  s.mode_run.poison();
  auto r = lr::stop_existing_processes(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
  EXPECT_FALSE(ffmpeg->running());
  EXPECT_FALSE(server->running());
  EXPECT_EQ(**s.media_server_child.lock(), nullptr);
}
