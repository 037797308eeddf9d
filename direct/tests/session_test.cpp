// The session cells, the TV's bitrate actions, the handling of the TV's
// control texts, the network warning and the AAC configuration check.
#include "common/json_text.hpp"
#include "direct/session.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace direct {
namespace {

struct Queue {
  Queue() {
    auto [t, r] = common::make_channel<std::string>(host.executor());
    tx = std::move(t);
    rx = std::move(r);
  }
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto v = rx.try_recv()) out.push_back(*v);
    return out;
  }
  rtsp_test::FakeHost host{1};
  ControlSender tx;
  common::Receiver<std::string> rx;
};

const std::string kConfig1080 =
    "VIDEO_CONFIG|width=1920|height=1080|fps=30|targetFps=30|bitrateKbps=8000|maxBitrateKbps=8000|playMode=low_latency";

TEST(Cells, VideoConfigText) {
  auto abr = AbrState::create(1920, 1080, 30, 8000);
  EXPECT_EQ(build_video_config(abr), kConfig1080);
  EXPECT_EQ(abr.read_tier(), 3u);
  auto copy = abr;
  if (auto g = copy.fps_cap->lock()) **g = 20;
  EXPECT_EQ(abr.read_fps_cap(), 20u);  // copies share the cells
}

TEST(AbrAction, Table) {
  struct Case {
    std::string text;
    std::uint32_t kbps, fps, tier;
  };
  const std::vector<Case> cases = {
      {"ABR_ACTION|type=set_bitrate|bps=2500000", 2500, 30, 3},
      {"ABR_ACTION|bps=1999|type=set_bitrate", 1, 30, 3},
      {"ABR_ACTION|type=set_bitrate|bps=+999", 0, 30, 3},
      {"ABR_ACTION|type=set_bitrate|bps=-5", 8000, 30, 3},
      {"ABR_ACTION|type=set_bitrate|bps=99999999999999999999", 8000, 30, 3},
      {"ABR_ACTION|type=set_fps_cap|fps=abc", 8000, 30, 3},
      {"ABR_ACTION|type=set_fps_cap|fps=25|fps=x", 8000, 30, 3},
      {"ABR_ACTION|type=set_fps_cap|fps=x|fps=25", 8000, 25, 3},
      {"ABR_ACTION|type=set_tier|tier=7", 8000, 30, 7},
      {"ABR_ACTION|type=set_tier|tier=", 8000, 30, 3},
      {"ABR_ACTION|type=set_bitrate|type=nope|bps=1000", 8000, 30, 3},
      {"ABR_ACTION|", 8000, 30, 3},
  };
  for (const auto& c : cases) {
    Queue q;
    auto abr = AbrState::create(1920, 1080, 30, 8000);
    handle_abr_action(c.text, abr, q.tx);
    EXPECT_EQ(abr.read_bitrate_kbps(), c.kbps) << c.text;
    EXPECT_EQ(abr.read_fps_cap(), c.fps) << c.text;
    EXPECT_EQ(abr.read_tier(), c.tier) << c.text;
    const auto sent = q.drain();
    ASSERT_EQ(sent.size(), 1u) << c.text;  // a VIDEO_CONFIG always follows
    EXPECT_EQ(sent[0], build_video_config(abr));
    EXPECT_EQ(abr.read_video_params().bitrate_kbps, c.kbps);
  }
  // A closed queue swallows the text; the cells still change.
  Queue q;
  q.rx.close();
  auto abr = AbrState::create(1920, 1080, 30, 8000);
  handle_abr_action("ABR_ACTION|type=set_fps_cap|fps=15", abr, q.tx);
  EXPECT_EQ(abr.read_fps_cap(), 15u);
}

TEST(Delegate, WritesCellsAndTellsTheTv) {
  Queue q;
  test_support::LogCapture log;
  auto abr = AbrState::create(1920, 1080, 30, 8000);
  DirectAbrDelegate d(abr, q.tx);
  d.execute_action(abr_action::SetBitrate{1'572'864, "quality_tier_cap"});
  d.execute_action(abr_action::SetFpsCap{20, "r"});
  d.execute_action(abr_action::SetTier{1, "lock_to_max_tier"});
  d.execute_action(abr_action::Log{"tidelink-adaptive | x"});
  EXPECT_EQ(q.drain(), (std::vector<std::string>{
                           "VIDEO_CONFIG|width=1920|height=1080|fps=30|targetFps=30|bitrateKbps=1572|"
                           "maxBitrateKbps=1572|playMode=low_latency",
                           "VIDEO_CONFIG|width=1920|height=1080|fps=20|targetFps=20|bitrateKbps=1572|"
                           "maxBitrateKbps=1572|playMode=low_latency"}));
  EXPECT_EQ(abr.read_tier(), 1u);
  const std::string t = "INFO quorvane_desktop::publisher::direct_tcp_stream ";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{t + "tidelink-tcp-abr | SetBitrate 1572 kbps, reason: quality_tier_cap",
                                                   t + "tidelink-tcp-abr | SetFpsCap 20 fps, reason: r",
                                                   t + "tidelink-tcp-abr | SetTier 1, reason: lock_to_max_tier",
                                                   t + "tidelink-adaptive | x"}));
}

// A controller whose reports the test reads back.
struct Probe : AbrDelegate {
  void execute_action(AbrAction) override {}
};

class Messages : public ::testing::Test {
 protected:
  Messages() {
    if (auto g = abr.controller->lock())
      **g = std::make_unique<AdaptiveStreamingController>(std::make_unique<Probe>(), QualityTier::High, 8000);
  }
  AdaptiveStreamingController& controller() { return ***abr.controller->lock(); }
  void handle(const std::string& text) { handle_control_message(q.tx, text, abr, *stats); }

  Queue q;
  AbrState abr = AbrState::create(1920, 1080, 30, 8000);
  StatsHandle stats = TidelinkSessionStats::create("s-1", false);
  test_support::LogCapture log;
};

TEST_F(Messages, HealthReportFeedsStatsAndController) {
  handle("HEALTH_REPORT|rttMs=120|lossPercent=2.5|fps=30|overloaded=true|videoCodec=h264|videoDropTotal=7|"
         "videoDropTotal=5|avDeltaUs=-250|renderFps=oops|bogus|a=b=c|=");
  EXPECT_DOUBLE_EQ(stats->rtt_ms_sum.get(), 120.0);
  EXPECT_EQ(stats->rtt_ms_samples, 1u);
  EXPECT_DOUBLE_EQ(stats->loss_percent_sum.get(), 2.5);
  EXPECT_EQ(stats->tv_video_drop_total, 5u);
  EXPECT_DOUBLE_EQ(stats->av_delta_us_abs_sum.get(), 250.0);
  EXPECT_EQ(stats->render_fps_samples, 0u);
  EXPECT_EQ(**stats->video_codec.lock(), "h264");
  // overloaded=true is severe: the report reached the controller.
  EXPECT_EQ(log.count("ABR: triggering fast drop due to congestion. instant=true"), 1u);
  EXPECT_EQ(controller().rtt_samples.back().second, 120u);
}

TEST_F(Messages, ValueRules) {
  handle("HEALTH_REPORT|rttMs=-5");
  EXPECT_EQ(controller().rtt_samples.back().second, 0u);
  handle("HEALTH_REPORT|rttMs=1e12");
  EXPECT_EQ(controller().rtt_samples.back().second, 4294967295u);
  EXPECT_DOUBLE_EQ(stats->rtt_ms_sum.get(), -5.0 + 1e12);
  handle("HEALTH_REPORT|rttMs= 7|targetFps=-1|videoCodec=");
  EXPECT_EQ(stats->rtt_ms_samples, 2u);
  EXPECT_EQ(**stats->video_codec.lock(), "unknown");
  // No name at all, but overloaded= makes it a report; "yes" is not true.
  controller().rtt_samples.clear();
  log.clear();
  handle("overloaded=yes|rttMs=10|lossPercent=0|fps=30");
  EXPECT_EQ(log.count("fast drop"), 0u);
  handle("overloaded=1");
  EXPECT_EQ(log.count("instant=true"), 1u);
  EXPECT_EQ(parse_float("inf"), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  EXPECT_EQ(parse_float("+2.5e1"), 25.0);
  EXPECT_FALSE(parse_float("1.0 "));
  EXPECT_FALSE(parse_float("--1"));
  EXPECT_FALSE(parse_float("nan(1)"));
  EXPECT_EQ(parse_unsigned("+30", 0xFFFFFFFF), 30u);
  EXPECT_FALSE(parse_unsigned("4294967296", 0xFFFFFFFF));
  EXPECT_FALSE(parse_unsigned("+", 0xFFFFFFFF));
}

TEST_F(Messages, SenderRateBeforeTheReport) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stats->video_frames_sent = 300;
  handle("HEALTH_REPORT|fps=30");
  const double secs = std::chrono::duration<double>(Clock::now() - stats->started_at).count();
  EXPECT_NEAR(controller().sender_fps, 300.0 / secs, 300.0 / secs * 0.05);
}

TEST_F(Messages, Classification) {
  // A PING with overloaded= is still a PING; an ABR_ACTION with it is a report.
  handle("PING|t=1|overloaded=1");
  EXPECT_EQ(log.count("ABR:"), 0u);
  handle("ABR_ACTION|type=set_fps_cap|fps=10|overloaded=1");
  EXPECT_EQ(abr.read_fps_cap(), 30u);
  EXPECT_EQ(log.count("instant=true"), 1u);
  EXPECT_TRUE(q.drain().empty());

  for (auto t : {"REQUEST_KEYFRAME", "PONG|t=1|pt=2", "HELLO|role=tv|x=1", "ADAPTIVE_LOG|overloaded=1", "HELLO|r"}) {
    handle(t);
    EXPECT_FALSE(abr.keyframe_requested->load()) << t;
  }
  EXPECT_TRUE(q.drain().empty());
  handle("REQUEST_KEYFRAME|");
  EXPECT_TRUE(abr.keyframe_requested->load());
  EXPECT_EQ(log.count("WARN quorvane_desktop::publisher::direct_tcp_stream tidelink-tcp | TV requested keyframe: "
                      "REQUEST_KEYFRAME|"),
            1u);
  const auto cap = controller().fps_cap;
  handle("ABR_ACTION|type=set_fps_cap|fps=10");
  EXPECT_EQ(abr.read_fps_cap(), 10u);
  EXPECT_EQ(controller().fps_cap, cap);  // the controller is not told
  EXPECT_EQ(q.drain().size(), 1u);
}

TEST(Messages2, ReportWithoutController) {
  Queue q;
  auto abr = AbrState::create(1280, 720, 30, 4000);
  auto stats = TidelinkSessionStats::create("s", true);
  handle_control_message(q.tx, "HEALTH_REPORT|recvKbps=900", abr, *stats);
  EXPECT_DOUBLE_EQ(stats->recv_kbps_sum.get(), 900.0);
  // A poisoned controller lock: statistics still counted, nothing thrown.
  abr.controller->poison();
  handle_control_message(q.tx, "HEALTH_REPORT|recvKbps=100", abr, *stats);
  EXPECT_EQ(stats->recv_kbps_samples, 2u);
}

TEST(Stats, StartsEmpty) {
  auto s = TidelinkSessionStats::create("id", false);
  EXPECT_EQ(s->session_id, "id");
  EXPECT_FALSE(s->audio_enabled);
  EXPECT_EQ(s->bytes_sent + s->video_frames_sent + s->keyframe_drops, 0u);
  EXPECT_EQ(**s->video_codec.lock(), "unknown");
}

TEST(Warning, PayloadInOrder) {
  rtsp_test::FakeHost host(1);
  emit_network_warning(host, "s-9", "audio", "10.0.0.2", 27185, 3);
  const auto events = host.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "tidelink-network-warning");
  ASSERT_TRUE(common::is_json_text(events[0].payload));
  EXPECT_EQ(common::json_text_of(events[0].payload),
            R"({"session_id":"s-9","channel":"audio","host":"10.0.0.2","port":27185,"error_kind":"timed_out",)"
            R"("consecutive_timeouts":3,"message":"已成功唤醒电视并完成协商，但 audio 端口 10.0.0.2:27185 连续 3 )"
            R"(次连接超时（每次 5 秒）。数据端口疑似被防火墙或路由器静默丢弃，请检查 Windows )"
            R"(防火墙、安全软件或路由器是否拦截了青禾投屏的连接。"})");
}

TEST(Adts, Table) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string result;
  };
  const std::vector<Case> cases = {
      {{0x11, 0x90}, "1 3 2"},
      {{0x12, 0x10}, "1 4 2"},
      {{0x11, 0x90, 0xFF}, "1 3 2"},
      {{0x11}, "AudioSpecificConfig must contain at least 2 bytes"},
      {{}, "AudioSpecificConfig must contain at least 2 bytes"},
      {{0x07, 0x90}, "Unsupported AAC audio object type: 0"},
      {{0x16, 0x90}, "Unsupported AAC sample rate index in AudioSpecificConfig: 13"},
      {{0x11, 0x80}, "Unsupported AAC channel config in AudioSpecificConfig: 0"},
      {{0x11, 0xC0}, "Unsupported AAC channel config in AudioSpecificConfig: 8"},
  };
  for (const auto& c : cases) {
    auto r = adts_config_from_audio_specific_config(c.bytes);
    const std::string got = r ? std::to_string(r->profile) + " " + std::to_string(r->sampling_frequency_index) + " " +
                                    std::to_string(r->channel_configuration)
                              : r.error();
    EXPECT_EQ(got, c.result);
  }
}

}  // namespace
}  // namespace direct
