// The publisher thread against the scripted server, with capture streams fed
// by the test: start-up, events and statistics, key-frame replay on a static
// screen, the audio skip rules, a server that goes away, and start-up limits.
#include "rtsp/native_rtsp_publisher.hpp"
#include "rtsp/tests/capture_stand_in.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "rtsp/tests/fake_rtsp_server.hpp"

#include "common/json_text.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace np = publisher::native_rtsp_publisher;
namespace lr = publisher::legacy_rtsp;
namespace nh = publisher::native_h264_stream;
namespace na = publisher::native_system_audio_stream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t now_ns() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

nh::NativeH264StreamReadyReport video_report() {
  nh::NativeH264StreamReadyReport r;
  r.source_id = "monitor-0";
  r.source_name = "Display 1";
  r.strategy = "index";
  r.monitor_index = 0;
  r.width = 640;
  r.height = 360;
  r.fps = 25;
  r.bitrate_kbps = 2000;
  r.keyint = 50;
  r.first_keyframe_seq = 0;
  r.properties = "p";
  return r;
}

// A key frame, then `frames` P frames 40 ms apart, then nothing (a static
// screen) until stopped.
rtsp_test::VideoBody frames_then_idle(int frames) {
  return [frames](nh::StreamShared& s, common::ChannelSender<nh::NativeEncodedFrame>& tx) {
    std::uint64_t seq = 0;
    (void)tx.send({now_ns(), rtsp_test::synthetic_unit(true, 3000), seq++}, &s.stop);
    for (int i = 0; i < frames && !s.stop; ++i) {
      std::this_thread::sleep_for(40ms);
      (void)tx.send({now_ns(), rtsp_test::synthetic_unit(false, 1000), seq++}, &s.stop);
    }
    while (!s.stop) std::this_thread::sleep_for(5ms);
  };
}

// Packets of the given sizes 21 ms apart, then one of 200 bytes every 21 ms.
rtsp_test::AudioBody audio_packets(std::vector<std::size_t> first_sizes) {
  return [first_sizes](na::StreamShared& s, common::ChannelSender<na::NativeEncodedAudioPacket>& tx) {
    std::uint64_t seq = 0;
    for (std::size_t i = 0; !s.stop; ++i) {
      const std::size_t n = i < first_sizes.size() ? first_sizes[i] : 200;
      (void)tx.send({seq++, now_ns(), std::vector<std::uint8_t>(n, 0x21), 1024}, &s.stop);
      std::this_thread::sleep_for(21ms);
    }
  };
}

na::NativeSystemAudioReadyReport audio_report(std::vector<std::uint8_t> asc = {0x11, 0x90}) {
  na::NativeSystemAudioReadyReport r;
  r.source_id = "monitor-0";
  r.source_name = "Display 1";
  r.strategy = "index";
  r.sample_rate = 48000;
  r.channels = 2;
  r.bitrate_kbps = 128;
  r.first_packet_seq = 0;
  r.audio_specific_config = std::move(asc);
  return r;
}

struct Streams {
  std::shared_ptr<nh::StreamShared> video;
  std::shared_ptr<na::StreamShared> audio;
  np::CaptureStarters starters(rtsp_test::VideoBody vb, rtsp_test::AudioBody ab = {},
                               na::NativeSystemAudioReadyReport ar = audio_report()) {
    return {[this, vb](nh::NativeH264StreamRequest) -> std::expected<nh::NativeH264StreamHandle, std::string> {
              return rtsp_test::make_video_stream(video_report(), vb, &video);
            },
            [this, ab, ar](na::NativeSystemAudioStreamRequest) -> std::expected<na::NativeSystemAudioStreamHandle, std::string> {
              return rtsp_test::make_audio_stream(ar, ab, &audio);
            }};
  }
};

np::NativeRtspPublishConfig config(const std::string& url, bool audio) {
  np::NativeRtspPublishConfig c;
  c.publish_url = url;
  c.session_id = 7;
  c.width = 640;
  c.height = 360;
  c.audio_enabled = audio;
  return c;
}

std::vector<std::string> publisher_logs(rtsp_test::FakeHost& h) {
  std::vector<std::string> out;
  for (auto& e : h.events())
    if (e.name == "ffmpeg-log") out.push_back(e.payload.get<std::string>());
  return out;
}
std::vector<host::Json> events(rtsp_test::FakeHost& h, const std::string& name) {
  std::vector<host::Json> out;
  for (auto& e : h.events())
    if (e.name == name) out.push_back(common::plain_json(e.payload));
  return out;
}
std::string first_state_text(rtsp_test::FakeHost& h) {
  for (auto& e : h.events())
    if (e.name == "rtsp-sender-state") return common::json_text_of(e.payload);
  return "";
}
std::vector<std::string> states(rtsp_test::FakeHost& h) {
  std::vector<std::string> out;
  for (auto& e : events(h, "rtsp-sender-state")) out.push_back(e["state"].get<std::string>());
  return out;
}
std::size_t count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (auto& l : lines) n += l.starts_with(prefix);
  return n;
}

}  // namespace

TEST(NativeRtspPublisher, PublishesReplaysOnAStaticScreenAndStopsWithTeardown) {
  rtsp_test::FakeRtspServer server(rtsp_test::accepting_server());
  rtsp_test::FakeHost host;
  Streams s;
  auto handle = np::start_native_rtsp_publish(host, config(server.url(), false), s.starters(frames_then_idle(30)));
  ASSERT_TRUE(handle) << handle.error();
  EXPECT_EQ(handle->video_ready_report().width, 640u);
  // The start returns on the start-up result; "streaming" follows it.
  ASSERT_TRUE(server.wait_for([&] { return states(host).size() == 2; }));
  EXPECT_EQ(states(host), (std::vector<std::string>{"handshaking", "streaming"}));
  // 1.2 s of frames, then about 1.2 s of a static screen.
  std::this_thread::sleep_for(2400ms);
  ASSERT_TRUE(handle->shutdown());
  EXPECT_TRUE(handle->shutdown());  // once only
  EXPECT_TRUE(s.video->stop);

  ASSERT_TRUE(server.wait_for([&] { return !server.requests().empty() && server.requests().back().method == "TEARDOWN"; }));
  EXPECT_EQ(states(host), (std::vector<std::string>{"handshaking", "streaming", "stopped"}));
  auto st = events(host, "rtsp-sender-state");
  EXPECT_EQ(first_state_text(host), "{\"session_id\":7,\"state\":\"handshaking\",\"backend\":\"native_rtsp_publish\",\"detail\":"
                          "\"Native RTSP publisher 正在执行 ANNOUNCE/SETUP/RECORD\",\"last_error\":null,\"recoverable\":true}");
  EXPECT_EQ(st[2]["recoverable"], false);

  auto stats = events(host, "rtsp-runtime-stats");
  ASSERT_GE(stats.size(), 3u);
  const auto& first = stats.front();
  EXPECT_EQ(first["phase"], "streaming");
  EXPECT_EQ(first["width"], 640);
  EXPECT_EQ(first["video_fps"], 25.0);
  // The first unit with its parameter sets: 4 + 9 + 4 + 4 + 4 + 3000 bytes.
  EXPECT_DOUBLE_EQ(first["video_bitrate_kbps"].get<double>(), 3025 * 8 / 1000.0);
  EXPECT_TRUE(first["audio_packet_rate"].is_null());
  EXPECT_TRUE(first["audio_bitrate_kbps"].is_null());
  EXPECT_FALSE(first["startup_latency_ms"].is_null());
  const auto& window = stats[1];
  EXPECT_EQ(window["phase"], "streaming");
  EXPECT_EQ(window["startup_latency_ms"], first["startup_latency_ms"]);
  EXPECT_GT(window["video_fps"].get<double>(), 15.0);
  EXPECT_DOUBLE_EQ(window["total_bitrate_kbps"].get<double>(), window["video_bitrate_kbps"].get<double>());
  const auto& last = stats.back();
  EXPECT_EQ(last["phase"], "stopped");
  EXPECT_EQ(last["video_fps"], 0.0);
  EXPECT_TRUE(last["audio_packet_rate"].is_null());

  auto lines = publisher_logs(host);
  EXPECT_TRUE(lines.at(0).starts_with("[Native RTSP Publish] VideoToolbox stream ready: source=monitor-0 (Display 1) "
                                      "monitor_index=Some(0) display_id=0 strategy=index target=640x360@25 "
                                      "bitrate=2000kbps profile=H264_Baseline_AutoLevel keyint=50 realtime=true "
                                      "frame_reordering=false queue_capacity=2 dropped_before_ready=0 "
                                      "first_keyframe_seq=Some(0) properties=p"))
      << lines.at(0);
  EXPECT_EQ(lines.at(1), "[Native RTSP Publish] Beginning RTSP ANNOUNCE/SETUP/RECORD handshake");
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] First encoded H264 access unit pushed directly"), 1u);
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] forwarded video_samples=1 video_bytes=3025 last_seq=0 keyframe=true pts_ns=Some("), 1u);
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] forwarded video_samples=30 "), 1u);
  // A static screen: the key frame again about every 350 ms.
  const auto replays = count_prefix(lines, "[Native RTSP Publish] replayed cached keyframe due to static-screen idle: repeats=");
  EXPECT_EQ(replays, 1u);  // the first; the next line comes with the 10th
  EXPECT_TRUE(lines.back().starts_with("[Native RTSP Publish] stopped after forwarding ")) << lines.back();

  // RTP reached the server on channel 0, sender reports on 1 (the first with
  // the first frame); a replay is a whole IDR unit again.
  auto frames = server.frames();
  ASSERT_FALSE(frames.empty());
  std::size_t sps = 0, reports = 0;
  for (auto& f : frames) {
    if (f.channel == 1) {
      ASSERT_GE(f.data.size(), 28u);
      EXPECT_EQ(f.data[1], 200);  // SR
      ++reports;
      continue;
    }
    EXPECT_EQ(f.channel, 0);
    sps += f.data.size() > 12 && (f.data[12] & 0x1F) == 7;
  }
  EXPECT_EQ(reports, 1u);  // the next one is 5 s on
  EXPECT_GE(sps, 3u);  // the first frame and at least two replays
  EXPECT_LE(sps, 6u);
}

TEST(NativeRtspPublisher, AudioSkipsShortPacketsUntilTheFirstIsSent) {
  rtsp_test::FakeRtspServer server(rtsp_test::accepting_server());
  rtsp_test::FakeHost host;
  Streams s;
  auto handle = np::start_native_rtsp_publish(host, config(server.url(), true),
                                              s.starters(frames_then_idle(1000), audio_packets({11, 5, 0, 300, 6, 0})));
  ASSERT_TRUE(handle) << handle.error();
  std::this_thread::sleep_for(1300ms);
  ASSERT_TRUE(handle->shutdown());
  EXPECT_TRUE(s.video->stop);
  EXPECT_TRUE(s.audio->stop);

  auto lines = publisher_logs(host);
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] Native system audio ready: source=monitor-0 (Display 1) "
                                "monitor_index=None display_id=0 strategy=index sample_rate=48000 channels=2 "
                                "bitrate=128kbps queue_capacity=24 first_packet_seq=Some(0)"),
            1u);
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] AAC SDP config prepared: codec=MPEG4-GENERIC sample_rate=48000 "
                                "channels=2 config=1190"),
            1u);
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] skipped startup AAC access unit: seq=0 bytes=11 pts_ns=Some("), 1u);
  // 5 and 0 bytes before any audio went out; then only the empty one.
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] skipped AAC access unit before audio start: seq=1 bytes=5 "), 1u);
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] skipped AAC access unit before audio start: seq=2 bytes=0 "), 1u);
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] skipped AAC access unit before audio start: seq=5 bytes=0 "), 1u);
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] skipped AAC access unit before audio start: "), 3u);
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] forwarded audio_packets=1 audio_bytes=300 last_audio_seq=3 "
                                "sample_count=1024 pts_ns=Some("),
            1u);
  // The 6-byte packet went out as audio.
  std::size_t audio = 0, sizes6 = 0;
  for (auto& f : server.frames()) {
    if (f.channel != 2) continue;
    ++audio;
    sizes6 += f.data.size() == 12 + 4 + 6;
  }
  EXPECT_GT(audio, 20u);
  EXPECT_EQ(sizes6, 1u);
  auto stats = events(host, "rtsp-runtime-stats");
  EXPECT_EQ(stats.front()["audio_packet_rate"], 0.0);  // the start-up packet was skipped
  EXPECT_EQ(stats.front()["audio_bitrate_kbps"], 0.0);
  // Packets a second: the source sends one each 21 ms at most, fewer on a busy machine.
  const auto rate = stats.at(1)["audio_packet_rate"].get<double>();
  EXPECT_GT(rate, 0.0);
  EXPECT_LE(rate, 1000.0 / 21 + 1);
  EXPECT_EQ(stats.back()["audio_packet_rate"], 0.0);
  // No replay while audio flows.
  EXPECT_EQ(count_prefix(lines, "[Native RTSP Publish] replayed cached keyframe"), 0u);
}

TEST(NativeRtspPublisher, AServerThatGoesAwayFailsTheSessionAndStopsBothStreams) {
  rtsp_test::FakeRtspServer server(rtsp_test::accepting_server());
  rtsp_test::FakeHost host;
  Streams s;
  auto handle = np::start_native_rtsp_publish(host, config(server.url(), true),
                                              s.starters(frames_then_idle(1000), audio_packets({})));
  ASSERT_TRUE(handle) << handle.error();
  std::this_thread::sleep_for(300ms);
  server.stop();
  ASSERT_TRUE(server.wait_for([&] { return states(host).size() == 3; }, 5s));
  ASSERT_TRUE(server.wait_for([&] { return s.video->stop && s.audio->stop; }, 5s));
  EXPECT_EQ(states(host), (std::vector<std::string>{"handshaking", "streaming", "failed"}));
  auto failed = events(host, "rtsp-sender-state").back();
  EXPECT_EQ(failed["recoverable"], true);
  EXPECT_EQ(failed["detail"], "Native RTSP publisher 运行失败");
  const std::string error = failed["last_error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed to write RTP packet into RTSP TCP session: ")) << error;
  auto stats = events(host, "rtsp-runtime-stats").back();
  EXPECT_EQ(stats["phase"], "failed");
  EXPECT_EQ(stats["last_error"], error);
  EXPECT_TRUE(stats["video_fps"].is_null());
  ASSERT_TRUE(server.wait_for([&] { return publisher_logs(host).back() == "[Native RTSP Publish] stopped after publisher failure"; }));
  EXPECT_EQ(count_prefix(publisher_logs(host), "[Native RTSP Publish ERROR] " + error), 1u);
  EXPECT_TRUE(handle->shutdown());  // only joins
  // The histories hold what went out.
  EXPECT_EQ((*host.streaming->sender_state_history.lock())->back().state, "failed");
}

TEST(NativeRtspPublisher, StartUpFailuresReachTheCallerAndTheEvents) {
  {  // No first frame within 800 ms.
    rtsp_test::FakeRtspServer server(rtsp_test::accepting_server());
    rtsp_test::FakeHost host;
    Streams s;
    auto idle = [](nh::StreamShared& st, auto&) {
      while (!st.stop) std::this_thread::sleep_for(5ms);
    };
    auto r = np::start_native_rtsp_publish(host, config(server.url(), false), s.starters(idle));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Native RTSP publisher did not receive the first encoded frame in time");
    EXPECT_EQ(states(host), (std::vector<std::string>{"failed"}));
    EXPECT_TRUE(s.video->stop);
    EXPECT_TRUE(server.requests().empty());
  }
  {  // The frame channel closes.
    rtsp_test::FakeRtspServer server(rtsp_test::accepting_server());
    rtsp_test::FakeHost host;
    Streams s;
    auto r = np::start_native_rtsp_publish(host, config(server.url(), false), s.starters([](auto&, auto&) {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Native H264 stream channel disconnected");
  }
  {  // An audio stream without AudioSpecificConfig: nothing is started.
    rtsp_test::FakeHost host;
    Streams s;
    auto r = np::start_native_rtsp_publish(host, config("rtsp://127.0.0.1:1/x", true),
                                           s.starters(frames_then_idle(0), audio_packets({}), audio_report({})));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Native system audio stream did not provide AAC AudioSpecificConfig");
    EXPECT_TRUE(s.video->stop);
    EXPECT_TRUE(s.audio->stop);
    EXPECT_TRUE(host.events().empty());
  }
  {  // A capture start error is passed on unchanged.
    rtsp_test::FakeHost host;
    np::CaptureStarters starters{[](auto) -> std::expected<nh::NativeH264StreamHandle, std::string> {
                                   return std::unexpected(std::string("no display"));
                                 },
                                 {}};
    auto r = np::start_native_rtsp_publish(host, config("rtsp://127.0.0.1:1/x", false), starters);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no display");
  }
  {  // A refused URL fails the thread's first step.
    rtsp_test::FakeHost host;
    Streams s;
    auto r = np::start_native_rtsp_publish(host, config("http://127.0.0.1/x", false), s.starters(frames_then_idle(0)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unsupported RTSP publish URL: http://127.0.0.1/x");
    EXPECT_EQ(count_prefix(publisher_logs(host), "[Native RTSP Publish ERROR] Unsupported RTSP publish URL: "), 1u);
  }
}

TEST(NativeRtspPublisher, AStartUpSlowerThanTheLimitEndsRightAfterItCompletes) {
  // Each answer comes after 0.9 s: the handshake takes about 2.7 s.
  rtsp_test::FakeRtspServer server([](const rtsp_test::RecordedRequest& r, std::size_t i) {
    if (i < 3) std::this_thread::sleep_for(900ms);
    return rtsp_test::ok(r.cseq);
  });
  rtsp_test::FakeHost host;
  Streams s;
  auto r = np::start_native_rtsp_publish(host, config(server.url(), false), s.starters(frames_then_idle(1000)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Native RTSP publisher did not finish startup within 2500 ms");
  EXPECT_EQ(states(host), (std::vector<std::string>{"handshaking", "streaming", "stopped"}));
  ASSERT_TRUE(server.wait_for([&] { return server.requests().size() == 4; }));
  EXPECT_EQ(server.requests().back().method, "TEARDOWN");
  EXPECT_TRUE(s.video->stop);
}

// Sound that waits in the queue goes out before the next picture, not one
// packet a pass: a pass slowed by a loaded machine then left the sound
// further behind its picture with every frame (a second behind was seen),
// and players that keep little buffer played the two apart.
TEST(NativeRtspPublisher, AudioWaitingInTheQueueGoesOutBeforeTheNextPicture) {
  rtsp_test::FakeRtspServer server(rtsp_test::accepting_server());
  rtsp_test::FakeHost host;
  Streams s;
  auto queued = std::make_shared<std::atomic<bool>>(false);
  rtsp_test::VideoBody video = [queued](nh::StreamShared& st, common::ChannelSender<nh::NativeEncodedFrame>& tx) {
    std::uint64_t seq = 0;
    (void)tx.send({now_ns(), rtsp_test::synthetic_unit(true, 3000), seq++}, &st.stop);
    while (!*queued && !st.stop) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 10 && !st.stop; ++i) {
      std::this_thread::sleep_for(40ms);
      (void)tx.send({now_ns(), rtsp_test::synthetic_unit(false, 1000), seq++}, &st.stop);
    }
    while (!st.stop) std::this_thread::sleep_for(5ms);
  };
  constexpr std::size_t kBurst = 24;  // the audio queue's capacity
  rtsp_test::AudioBody audio = [queued](na::StreamShared& st, common::ChannelSender<na::NativeEncodedAudioPacket>& tx) {
    for (std::uint64_t seq = 0; seq < kBurst && !st.stop; ++seq)
      (void)tx.send({seq, now_ns(), std::vector<std::uint8_t>(200, 0x21), 1024}, &st.stop);
    *queued = true;
    while (!st.stop) std::this_thread::sleep_for(5ms);
  };
  auto handle = np::start_native_rtsp_publish(host, config(server.url(), true), s.starters(video, audio));
  ASSERT_TRUE(handle) << handle.error();
  auto pictures = [&] {
    std::size_t n = 0;
    for (auto& f : server.frames()) n += f.channel == 0 && f.data.size() == 12 + 1000;
    return n;
  };
  ASSERT_TRUE(server.wait_for([&] { return pictures() >= 10; }));
  ASSERT_TRUE(handle->shutdown());
  // Of the pictures sent after the queue filled, at most the first may come
  // before the last of the waiting sound (the start takes a packet or two).
  std::size_t sound = 0, pictures_before_last_sound = 0, seen = 0;
  for (auto& f : server.frames()) {
    if (f.channel == 0 && f.data.size() == 12 + 1000) ++seen;
    if (f.channel == 2) {
      ++sound;
      pictures_before_last_sound = seen;
    }
  }
  EXPECT_GE(sound, kBurst - 2);
  EXPECT_LE(pictures_before_last_sound, 1u);
}
