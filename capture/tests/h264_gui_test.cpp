// The native H.264 stream, the encoder probe, the capture smoke test and the
// bridge into a real ffmpeg, on a private Xvfb; ffprobe reads what came out.
#include "capture/macos.hpp"
#include "capture/publisher/native_encoder.hpp"
#include "capture/publisher/native_h264_bridge.hpp"
#include "capture/publisher/native_h264_stream.hpp"
#include "capture/services.hpp"
#include "capture/tests/child.hpp"
#include "capture/tests/event_host.hpp"
#include "common/json_text.hpp"
#include "common/process.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/time_factor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

using capture::testing::Child;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace ns = publisher::native_h264_stream;
namespace br = publisher::native_h264_bridge;
using ::testing::HasSubstr;
using capture::testing::EventHost;
using test_support::eventually;

// ffprobe's answer for the first video stream of a file, as JSON.
nlohmann::json probe(const fs::path& file, const std::string& entries) {
  auto r = common::process::run_blocking({"ffprobe", "-v", "error", "-show_entries", entries, "-of", "json",
                                          file.string()});
  if (!r || r->exit_code != 0) return nullptr;
  return nlohmann::json::parse(r->out, nullptr, false);
}

// A start, tried again when only the first keyframe came late: the start's
// own bound (2.2 s) is the product's, and a heavily loaded machine can miss
// it while the case checks something else. Any other failure is returned.
template <class Start>
auto started(Start start) {
  for (int attempt = 1;; ++attempt) {
    auto r = start();
    if (r || attempt == 3 || r.error().find("did not deliver the first keyframe") == std::string::npos) return r;
  }
}

class NativeH264 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("h264");
    server_ = new Child({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"},
                        true);
    auto n = server_->ready_line(std::chrono::seconds(20));
    ASSERT_TRUE(n) << "Xvfb did not start";
    ::setenv("DISPLAY", (":" + *n).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  static ns::NativeH264StreamRequest request(std::uint32_t w, std::uint32_t h, std::uint32_t fps = 30) {
    ns::NativeH264StreamRequest r;
    r.width = w;
    r.height = h;
    r.fps = fps;
    r.bitrate_kbps = 2000;
    return r;
  }

  static inline Child* server_ = nullptr;
  static inline test_support::TempDir* dir_ = nullptr;
};

TEST_F(NativeH264, StartsWithAKeyFrameAndDumpsConstrainedBaselineAtTheAskedSize) {
  auto t0 = std::chrono::steady_clock::now();
  auto stream = started([&] {
    t0 = std::chrono::steady_clock::now();
    return ns::start_native_h264_stream(request(640, 360));
  });
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2200ms);
  const auto& r = stream->ready_report();
  EXPECT_EQ(r.first_keyframe_seq, std::optional<std::uint64_t>(0));
  EXPECT_EQ(r.dropped_before_ready, 0u);
  EXPECT_EQ(r.source_id, "monitor-0");
  EXPECT_EQ(r.queue_capacity, 2u);
  EXPECT_TRUE(r.session_created && r.session_prepared);
  EXPECT_EQ(r.keyint, 30u);
  EXPECT_THAT(r.properties, HasSubstr("applied=ProfileLevel=H264_Baseline_AutoLevel|RealTime=true|"));
  EXPECT_EQ(r.properties.find("rejected="), std::string::npos) << r.properties;

  const fs::path dump = dir_->path / "dump.h264";
  std::ofstream out(dump, std::ios::binary);
  std::uint64_t frames = 0, keyframes = 0, last_seq = 0;
  std::optional<std::uint64_t> last_pts;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    // A picture is due every 33 ms; a loaded machine may hold the encoder up far longer.
    auto f = stream->recv_timeout(5s);
    ASSERT_TRUE(f) << "no frame";
    if (frames == 0) {
      EXPECT_EQ(f->sequence, 0u);
      EXPECT_TRUE(f->access_unit.is_keyframe()) << f->access_unit.summary_line();
      EXPECT_FALSE(f->access_unit.in_band_parameter_sets);
      EXPECT_EQ(f->access_unit.parameter_sets.size(), 2u);
    } else {
      EXPECT_GT(f->sequence, last_seq);
    }
    ASSERT_TRUE(f->pts_ns);
    if (last_pts) {
      EXPECT_GT(*f->pts_ns, *last_pts);
    }
    last_pts = f->pts_ns;
    last_seq = f->sequence;
    keyframes += f->access_unit.is_keyframe();
    ++frames;
    const auto bytes = f->access_unit.annex_b_with_parameter_sets();
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  out.close();
  ASSERT_TRUE(stream->shutdown());
  // 30 fps for 1.5 s is about 45; never more (the pacing). Fewer only says
  // the machine was busy, so the floor is a stream that kept delivering.
  EXPECT_GE(frames, 10u);
  EXPECT_LE(frames, 50u);
  EXPECT_GE(keyframes, frames > 30 ? 2u : 1u);  // one every 30 frames
  const auto info = probe(dump, "stream=codec_name,profile,width,height");
  ASSERT_TRUE(info.is_object());
  const auto& s = info["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["profile"], "Constrained Baseline");
  EXPECT_EQ(s["width"], 640);
  EXPECT_EQ(s["height"], 360);
  // Every frame decodes.
  auto count = common::process::run_blocking({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                              "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                              dump.string()});
  ASSERT_TRUE(count);
  EXPECT_EQ(std::stoull(count->out), frames) << count->err;
}

TEST_F(NativeH264, AFullQueueDropsAndCountsTheNewestFrames) {
  auto stream = started([] { return ns::start_native_h264_stream(request(320, 240, 50)); });
  ASSERT_TRUE(stream) << stream.error();
  // Nobody receives: two frames wait, every later one is counted as dropped
  // (how many in a given time only says how busy the machine is).
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stream->dropped_frames() < 5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stream->receiver().size(), 2u);
  const auto dropped = stream->dropped_frames();
  EXPECT_GE(dropped, 5u);
  // The two kept are the oldest; the next one received after them skips the drops.
  auto a = stream->recv_timeout(0ms), b = stream->recv_timeout(0ms);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sequence, 0u);
  EXPECT_EQ(b->sequence, 1u);
  auto c = stream->recv_timeout(500ms);
  ASSERT_TRUE(c);
  EXPECT_GT(c->sequence, 1u + dropped - 1);
  ASSERT_TRUE(stream->shutdown());
  EXPECT_TRUE(stream->shutdown());  // twice: nothing more to do
}

TEST_F(NativeH264, AConsumerThatLeavesEndsTheStream) {
  auto stream = started([] { return ns::start_native_h264_stream(request(320, 240)); });
  ASSERT_TRUE(stream) << stream.error();
  stream->receiver().reset();
  // The next encoded frame finds nobody and the worker ends by itself (its
  // encoder's threads, which carry its name, with it), before any stop.
  EXPECT_TRUE(test_support::eventually([] { return test_support::threads_named("h264-stream") == 0; }, 5s));
  EXPECT_TRUE(stream->shutdown());
}

TEST_F(NativeH264, UnresolvableSourcesFailBeforeAnyCapture) {
  auto r = request(320, 240);
  r.source_id = "window-42";
  auto stream = ns::start_native_h264_stream(r);
  ASSERT_FALSE(stream);
  EXPECT_THAT(stream.error(), HasSubstr("Unable to resolve native capture target from source_id=Some(\"window-42\")"));
  // Odd sizes and zeros are raised and still encode.
  auto tiny = started([] { return ns::start_native_h264_stream(request(0, 0, 0)); });
  ASSERT_TRUE(tiny) << tiny.error();
  EXPECT_EQ(tiny->ready_report().width, 1u);
  EXPECT_EQ(tiny->ready_report().fps, 1u);
  EXPECT_EQ(tiny->ready_report().keyint, 1u);
}

TEST_F(NativeH264, EncoderProbeReportsReadyWithItsNotes) {
  using namespace publisher::native_encoder;
  EncoderProbeConfig config;
  config.width = 640;
  config.height = 360;
  config.fps = 25;
  config.bitrate_kbps = 6000;
  config.duration_ms = 700;
  const auto p = probe_video_encoder({true, VideoEncoderBackend::MacosVideotoolboxH264}, config);
  EXPECT_TRUE(p.runtime_supported);
  EXPECT_TRUE(p.live_encode_attempted);
  EXPECT_TRUE(p.hardware_accelerated);
  EXPECT_TRUE(p.pipeline_ready);
  // 25 fps for 700 ms is 17; a busy machine captures fewer. More than one shows a live encode.
  EXPECT_GE(p.encoded_samples, 2u);
  EXPECT_GE(p.keyframes, 1u);
  EXPECT_EQ(p.parameter_sets, 2u);
  ASSERT_TRUE(p.first_access_unit);
  EXPECT_THAT(*p.first_access_unit, ::testing::StartsWith("seq=0 sample_bytes="));
  EXPECT_THAT(*p.first_access_unit, HasSubstr("keyframe=true idr=true"));
  ASSERT_EQ(p.notes.size(), 8u);
  EXPECT_EQ(p.notes[0], "Native probe now consumes a reusable ScreenCaptureKit + VTCompressionSession H264 stream handle");
  EXPECT_EQ(p.notes[1], "Current RTSP migration stage still keeps the legacy ffmpeg encoder/publisher bridge");
  EXPECT_EQ(p.notes[2], "Encoder probe config uses 640x360 @ 25 FPS, 6000 kbps");
  EXPECT_THAT(p.notes[3], ::testing::StartsWith("Live encode stream ready: source="));
  EXPECT_THAT(p.notes[3], HasSubstr("(monitor-0) monitor_index=Some(0)"));
  EXPECT_THAT(p.notes[3], HasSubstr("first_keyframe_seq=Some(0) properties=profile=H264_Baseline_AutoLevel"));
  EXPECT_THAT(p.notes[4], ::testing::MatchesRegex("Live encode probe collected [0-9]+ encoded sample\\(s\\) totaling "
                                                  "[0-9]+ Annex-B bytes over 700 ms; keyframes=[0-9]+ "
                                                  "parameter_sets=2"));
  EXPECT_EQ(p.notes[5], "First encoded access unit: " + *p.first_access_unit);
  EXPECT_EQ(p.notes[6],
            "Hardware acceleration is inferred from successful VTCompressionSession stream bring-up and encoded H264 "
            "output");
  EXPECT_EQ(p.notes[7],
            "Native encoder probe reached reusable encoded-frame output; remaining work is wiring this stream into RTSP "
            "publishing");

  // A stream that cannot start: one note after the three of the config.
  config.source_id = "monitor-9";
  const auto failed = probe_video_encoder({false, VideoEncoderBackend::MacosVideotoolboxH264}, config);
  EXPECT_FALSE(failed.pipeline_ready);
  EXPECT_TRUE(failed.live_encode_attempted);
  ASSERT_EQ(failed.notes.size(), 3u);
  EXPECT_THAT(failed.notes[2], ::testing::StartsWith("[Live Encode Probe] Unable to resolve native capture target"));
}

TEST_F(NativeH264, SmokeTestCountsAboutTheAskedFrames) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(
      io, capture::run_native_capture_smoke_test({{"framerate", 20}, {"duration_ms", 1000}, {"width", 0}}),
      boost::asio::use_future);
  io.run();
  auto out = f.get();
  ASSERT_TRUE(out) << out.error();
  const auto r = common::plain_json(*out);
  EXPECT_EQ(r["backend"], "macos_screencapturekit");
  EXPECT_EQ(r["resolved_source_id"], "monitor-0");
  EXPECT_EQ(r["width"], 1);
  EXPECT_EQ(r["height"], 720);
  EXPECT_EQ(r["framerate"], 20);
  EXPECT_EQ(r["duration_ms"], 1000);
  // About 20, never more than the pacing allows; a busy machine captures
  // fewer (under 3 seen at a load of 35), a capture that stopped after its
  // first frame would count 1.
  EXPECT_GE(r["screen_frame_count"].get<int>(), 2);
  EXPECT_LE(r["screen_frame_count"].get<int>(), 21);
  EXPECT_EQ(r["first_frame_received"], true);
  EXPECT_EQ(r["audio_buffer_count"], 0);
  ASSERT_EQ(r["notes"].size(), 4u);
  EXPECT_EQ(r["notes"][0], "source selection used defaulted to first mapped display");
  EXPECT_EQ(r["notes"][2], "capture sampled for 1000 ms without touching the legacy RTSP pipeline");
  EXPECT_THAT(r["notes"][3].get<std::string>(), ::testing::StartsWith("audio is disabled by default"));

  capture::macos::NativeCaptureSmokeTestRequest window;
  window.source_id = "window-1";
  auto bad = capture::macos::run_native_capture_smoke_test_blocking(window);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("Unable to resolve native capture target"));
}

// ffmpeg reading H.264 from its standard input into a file.
std::shared_ptr<common::process::Child> spawn_ffmpeg(const fs::path& out) {
  common::process::SpawnOptions o;
  o.in = common::process::Stdio::Capture;
  o.out = common::process::Stdio::Discard;
  o.err = common::process::Stdio::Discard;
  auto c = common::process::Child::spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                          "-probesize", "32", "-analyzeduration", "0", "-f", "h264", "-r", "30",
                                          "-i", "pipe:0", "-c", "copy", "-f", "matroska", out.string()},
                                         o);
  if (!c) return nullptr;
  return std::make_shared<common::process::Child>(std::move(*c));
}

TEST_F(NativeH264, BridgeFeedsFfmpegAndEndsWhenFfmpegIsKilled) {
  EventHost host;
  const fs::path out = dir_->path / "bridged.mkv";
  auto slot = std::make_shared<br::FfmpegChildSlot>();
  auto ffmpeg = spawn_ffmpeg(out);
  ASSERT_TRUE(ffmpeg);
  **slot->lock() = ffmpeg;
  br::NativeH264PublishBridgeRequest req;
  req.width = 640;
  req.height = 360;
  req.fps = 30;
  req.bitrate_kbps = 2000;
  auto bridge = started([&] { return br::start_native_h264_publish_bridge(host, slot, req); });
  ASSERT_TRUE(bridge) << bridge.error();
  // Thirty samples at 30 fps take a second once the encoder runs; a loaded
  // machine may take longer to get there.
  eventually([&] { return host.saw("[Native H264 Publish] forwarded samples=30 "); }, 20s);
  // As the stop routine does: the child leaves the slot first, its input ends.
  slot->lock().value()->reset();
  ASSERT_TRUE(bridge->shutdown());
  ffmpeg->close_stdin();
  auto done = ffmpeg->wait_blocking();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 0);
  const auto info = probe(out, "stream=codec_name,profile,width,height");
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
  EXPECT_EQ(info["streams"][0]["width"], 640);
  EXPECT_TRUE(host.saw("[Native H264 Publish] VideoToolbox stream ready: source="));
  EXPECT_TRUE(host.saw("[Native H264 Publish] First encoded H264 access unit pumped into ffmpeg stdin"));
  EXPECT_TRUE(host.saw("[Native H264 Publish] forwarded samples=30 "));
  EXPECT_TRUE(host.saw("audio_packets=0 audio_bytes=0"));

  // A killed ffmpeg: one write error, the ending lines, and the worker is
  // gone before anyone asks.
  EventHost host2;
  auto ffmpeg2 = spawn_ffmpeg(dir_->path / "killed.mkv");
  ASSERT_TRUE(ffmpeg2);
  **slot->lock() = ffmpeg2;
  auto bridge2 = started([&] { return br::start_native_h264_publish_bridge(host2, slot, req); });
  ASSERT_TRUE(bridge2) << bridge2.error();
  std::this_thread::sleep_for(300ms);
  ffmpeg2->kill();
  (void)ffmpeg2->wait_blocking();
  EXPECT_TRUE(eventually([&] { return bridge2->finished(); }, 20s));
  EXPECT_TRUE(host2.saw("[Native H264 Publish ERROR] Failed to write H264 access unit into ffmpeg stdin: Broken pipe"));
  const auto lines = host2.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[Native H264 Publish] stopping native H264 stream handle");
  EXPECT_THAT(lines.back(), ::testing::StartsWith("[Native H264 Publish] stopped after forwarding video_samples="));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(bridge2->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);

  // An empty slot ends it too.
  EventHost host3;
  slot->lock().value()->reset();
  auto bridge3 = started([&] { return br::start_native_h264_publish_bridge(host3, slot, req); });
  ASSERT_TRUE(bridge3) << bridge3.error();
  EXPECT_TRUE(eventually([&] { return bridge3->finished(); }, 20s));
  EXPECT_TRUE(host3.saw("[Native H264 Publish ERROR] ffmpeg child disappeared while writing H264 frames"));
}

}  // namespace
