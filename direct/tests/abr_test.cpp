// The bitrate controller on a clock the test moves: its tables, windows and
// the texts it logs or hands its delegate.
#include "direct/abr.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

namespace direct {
namespace {

using namespace std::chrono_literals;

struct Recorder : AbrDelegate {
  explicit Recorder(std::vector<std::string>* out) : out_(out) {}
  void execute_action(AbrAction a) override {
    if (auto* b = std::get_if<abr_action::SetBitrate>(&a)) out_->push_back("bitrate " + std::to_string(b->bps) + " " + b->reason);
    if (auto* f = std::get_if<abr_action::SetFpsCap>(&a)) out_->push_back("fps " + std::to_string(f->fps) + " " + f->reason);
    if (auto* t = std::get_if<abr_action::SetTier>(&a)) out_->push_back("tier " + std::to_string(t->tier) + " " + t->reason);
    if (auto* l = std::get_if<abr_action::Log>(&a)) out_->push_back("log " + l->text);
  }
  std::vector<std::string>* out_;
};

class Abr : public ::testing::Test {
 protected:
  std::unique_ptr<AdaptiveStreamingController> make(QualityTier tier, std::uint32_t kbps) {
    actions.clear();
    return std::make_unique<AdaptiveStreamingController>(std::make_unique<Recorder>(&actions), tier, kbps,
                                                         [this] { return now; });
  }
  ReceiverHealthReport healthy() {
    ReceiverHealthReport r;
    r.rtt_ms = 50;
    r.loss_percent = 0.0f;
    r.fps = 30;
    return r;
  }
  Instant now = Instant{} + 1000s;
  std::vector<std::string> actions;
  test_support::LogCapture log;
};

TEST_F(Abr, ApplyBitrateTable) {
  struct Case {
    QualityTier tier;
    std::uint32_t max_kbps;
    double sender_fps;
    std::uint32_t want, got;
  };
  const std::vector<Case> cases = {
      {QualityTier::High, 8000, 0, 3'150'000, 3'200'000},
      {QualityTier::High, 8000, 0, 3'099'999, 3'000'000},
      {QualityTier::High, 8000, 0, 9'000'000, 8'000'000},
      {QualityTier::High, 7950, 0, 9'000'000, 7'950'000},
      {QualityTier::High, 8000, 15, 1'000'000, 1'600'000},  // floor 1,250,000 raised to 1,500,000, then rounded
      {QualityTier::High, 1000, 0, 9'000'000, 2'500'000},   // the floor wins over a low ceiling
      {QualityTier::Mid, 8000, 0, 100, 1'572'864},
      {QualityTier::Low, 8000, 0, 9'000'000, 1'500'000},
      {QualityTier::Extreme, 8000, 0, 1, 1'500'000},
  };
  for (const auto& c : cases) {
    auto a = make(c.tier, c.max_kbps);
    a->bitrate_bps = 1;  // so that every result is a change
    a->sender_fps = c.sender_fps;
    a->apply_bitrate(c.want, "t");
    EXPECT_EQ(a->bitrate_bps, c.got) << c.want;
  }
  auto a = make(QualityTier::High, 8000);
  a->sender_fps = 15;
  EXPECT_EQ(a->raw_floor(), 1'250'000u);
  EXPECT_EQ(a->bitrate_floor(), 1'500'000u);
}

TEST_F(Abr, FastDropLadderAndSpacing) {
  auto a = make(QualityTier::High, 8000);
  a->fast_drop_bitrate("x");
  EXPECT_EQ(actions, (std::vector<std::string>{"bitrate 5600000 x", "fps 20 x"}));
  std::vector<std::uint32_t> caps;
  for (int i = 0; i < 3; ++i) {
    now += 250ms;
    a->fast_drop_bitrate("x");
    caps.push_back(a->fps_cap);
  }
  EXPECT_EQ(caps, (std::vector<std::uint32_t>{15, 10, 10}));
  // 150 ms after the last one: only the at-max timer is cleared.
  const auto bitrate = a->bitrate_bps;
  a->at_max_since = now;
  actions.clear();
  now += 150ms;
  a->fast_drop_bitrate("x");
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(a->bitrate_bps, bitrate);
  EXPECT_FALSE(a->at_max_since);

  // Locked below High: the frame rate stays, with the protection text.
  auto locked = make(QualityTier::High, 8000);
  locked->max_tier = QualityTier::Mid;
  locked->fast_drop_bitrate("receiver_health");
  EXPECT_EQ(actions.back(), "log tidelink-adaptive | 2.4G弱网保护生效：遇到卡顿(reason=receiver_health)只降码率，不降帧率");
  EXPECT_EQ(locked->fps_cap, 30u);
}

TEST_F(Abr, ReportClassification) {
  struct Case {
    std::uint32_t rtt;
    float loss;
    std::string outcome;  // "panic", "drop", "mild", "healthy"
  };
  const std::vector<Case> cases = {
      {4000, 0, "panic"}, {3999, 0, "drop"}, {601, 0, "drop"},   {600, 0, "mild"},   {401, 0, "mild"},
      {400, 0, "healthy"}, {50, 5.0f, "drop"}, {50, 2.0f, "mild"}, {50, 1.9f, "healthy"},
  };
  for (const auto& c : cases) {
    auto a = make(QualityTier::High, 8000);
    log.clear();
    auto r = healthy();
    r.rtt_ms = c.rtt;
    r.loss_percent = c.loss;
    a->on_receiver_health(r);
    const bool panic = log.count("ABR: PANIC DROP! Avg RTT is " + std::to_string(c.rtt) + "ms") == 1;
    const bool drop = log.count("ABR: triggering fast drop due to congestion. instant=true, streak=0") == 1;
    const bool mild = log.count("ABR: transient congestion detected, streak=1") == 1;
    const std::string got = panic ? "panic" : drop ? "drop" : mild ? "mild" : "healthy";
    EXPECT_EQ(got, c.outcome) << c.rtt << " " << c.loss;
  }
  // A panic cuts to the floor at once and caps the frame rate at 10.
  auto a = make(QualityTier::High, 8000);
  auto r = healthy();
  r.rtt_ms = 5000;
  a->on_receiver_health(r);
  EXPECT_EQ(actions, (std::vector<std::string>{"log tidelink-adaptive | 极度拥塞(RTT>4000ms)，触发紧急避险，瞬间砍码率至底线",
                                               "bitrate 2600000 avg_rtt_panic_5000", "fps 10 avg_rtt_panic_5000"}));
  EXPECT_EQ(a->upshift_wait, 20s);
}

TEST_F(Abr, MildStreaksAndEvidence) {
  auto a = make(QualityTier::High, 8000);
  auto mild = healthy();
  mild.loss_percent = 2.5f;
  a->on_receiver_health(mild);
  EXPECT_TRUE(actions.empty());
  a->on_receiver_health(mild);
  EXPECT_EQ(log.count("ABR: triggering fast drop due to congestion. instant=false, streak=2"), 1u);
  EXPECT_FALSE(actions.empty());

  auto b = make(QualityTier::High, 8000);
  auto ok = healthy();
  b->on_receiver_health(mild);
  b->on_receiver_health(ok);
  b->on_receiver_health(mild);
  EXPECT_EQ(b->congestion_streak, 1u);
  EXPECT_TRUE(actions.empty());

  // Evidence needs a measured RTT of 1..300 ms and a measured loss.
  for (auto edit : std::vector<std::function<void(ReceiverHealthReport&)>>{
           [](auto& r) { r.rtt_ms = 0; }, [](auto& r) { r.rtt_ms.reset(); }, [](auto& r) { r.loss_percent.reset(); }}) {
    auto c = make(QualityTier::High, 8000);
    c->healthy_streak = 1;
    auto r = healthy();
    edit(r);
    c->on_receiver_health(r);
    EXPECT_EQ(c->healthy_streak, 0u);
  }
  log.clear();
  auto c = make(QualityTier::High, 8000);
  auto r = healthy();
  r.rtt_ms.reset();
  r.loss_percent = 0.5f;
  c->on_receiver_health(r);
  EXPECT_EQ(log.count("INFO quorvane_desktop::publisher::direct_abr ABR: unreliable recovery evidence. fps=30, "
                      "target=30, overloaded=false, rtt=None, loss=Some(0.5)"),
            1u);
  auto two = healthy();
  two.loss_percent = 2.0f;  // mild, and too lossy to be evidence
  c->on_receiver_health(two);
  EXPECT_EQ(log.count("ABR: unreliable recovery evidence. fps=30, target=30, overloaded=false, rtt=Some(50), "
                      "loss=Some(2.0)"),
            1u);
}

TEST_F(Abr, SlowRiseSteps) {
  auto a = make(QualityTier::High, 8000);
  a->bitrate_bps = 2'500'000;
  a->healthy_streak = 2;
  a->sender_fps = 30;
  a->slow_rise_bitrate_if_stable("receiver_health_recover", true);
  EXPECT_EQ(a->bitrate_bps, 3'400'000u);
  EXPECT_EQ(actions, (std::vector<std::string>{"bitrate 3400000 receiver_health_recover"}));
  EXPECT_EQ(a->healthy_streak, 0u);
  // Within 1.333 s: the cooldown; without a streak: the streak line.
  now += 1332ms;
  a->slow_rise_bitrate_if_stable("queue_healthy", false);
  EXPECT_EQ(log.count("ABR: waiting for slow rise cooldown"), 1u);
  now += 1ms;
  a->slow_rise_bitrate_if_stable("x", true);
  EXPECT_EQ(log.count("ABR: waiting for healthy streak, current=0"), 1u);

  // At the maximum: the timer starts, then the long-stable text after the wait.
  auto m = make(QualityTier::High, 8000);
  m->slow_rise_bitrate_if_stable("queue_healthy", false);
  EXPECT_EQ(log.count("ABR: reached max bitrate, start timer"), 1u);
  now += 3333ms;
  m->slow_rise_bitrate_if_stable("queue_healthy", false);
  EXPECT_EQ(log.count("ABR: time at max bitrate: 3.333s, need: 3.333s"), 1u);
  now += 1ms;
  m->slow_rise_bitrate_if_stable("queue_healthy", false);
  EXPECT_EQ(actions.back(), "log tidelink-adaptive | 网络长期稳定，已达到当前档位满血状态 (stable_at_max_bitrate_wait_3)");

  // The frame rate climbs only when the sender keeps up with the cap.
  auto f = make(QualityTier::High, 8000);
  f->fps_cap = 15;
  f->sender_fps = 5;
  f->slow_rise_bitrate_if_stable("x", false);
  EXPECT_EQ(log.count("ABR: skipping fps upgrade. sender_fps=5.0 is bottlenecked below current_fps_cap=15"), 1u);
  f->sender_fps = 13;
  now += 2s;
  f->slow_rise_bitrate_if_stable("x", false);
  EXPECT_EQ(f->fps_cap, 20u);
}

TEST_F(Abr, UpshiftWaitDoublesAndResets) {
  auto a = make(QualityTier::Mid, 8000);
  std::vector<Nanos> waits;
  for (int i = 0; i < 5; ++i) {
    a->on_quality_tier_changed(QualityTier::High);
    now += 1s;
    a->on_quality_tier_changed(QualityTier::Mid);
    waits.push_back(a->upshift_wait);
    now += 1s;
  }
  EXPECT_EQ(waits, (std::vector<Nanos>{6666ms, 13332ms, 20s, 20s, 20s}));
  EXPECT_EQ(format_duration(13332ms), "13.332s");
  EXPECT_EQ(format_duration(1500us), "1.5ms");
  EXPECT_EQ(std::count_if(actions.begin(), actions.end(),
                          [](auto& s) { return s.find("s 内发生降档，触发退避惩罚，下次升档等待期增加至 20s") != std::string::npos; }),
            3);

  // A fast drop soon after an up-shift doubles it too.
  auto b = make(QualityTier::Mid, 8000);
  b->on_quality_tier_changed(QualityTier::High);
  now += 2s;
  b->fast_drop_bitrate("x");
  EXPECT_EQ(b->upshift_wait, 6666ms);
  EXPECT_EQ(actions.front(),
            "log tidelink-adaptive | 升档后 2s 内发生网络拥塞(FastDrop)，触发退避惩罚，下次升档等待期增加至 6s");
  // Back to 3.333 s at the first check more than 13.333 s after the congestion.
  now += 13333ms;
  b->slow_rise_bitrate_if_stable("x", false);
  EXPECT_EQ(b->upshift_wait, 6666ms);
  now += 1ms;
  b->slow_rise_bitrate_if_stable("x", false);
  EXPECT_EQ(b->upshift_wait, 3333ms);
  EXPECT_NE(std::find(actions.begin(), actions.end(),
                      "log tidelink-adaptive | 连续 13s 无拥塞，网络恢复平稳，重置升档等待期至 3s"),
            actions.end());
}

TEST_F(Abr, BackpressureHoldWhenSwitchedOff) {
  auto a = make(QualityTier::High, 2500);  // at the floor
  a->enabled = false;
  for (int i = 0; i < 11; ++i) {
    a->on_video_backpressure("oversized_iframe");  // never counts
    a->on_video_backpressure("backend_queue_full");
    now += 100ms;
  }
  EXPECT_TRUE(actions.empty());
  a->on_video_backpressure("backend_queue_full");
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "log tidelink-adaptive | 连续发送拥塞命中，保持当前 1080p 分辨率配置 "
                         "(backend_queue_full|bitrate=2500kbps|tier=High)"}));
  for (int i = 0; i < 30; ++i) {
    now += 100ms;
    a->on_video_backpressure("backend_queue_full");
  }
  EXPECT_EQ(actions.size(), 1u);

  // Well above the floor the count stays and nothing is held.
  auto b = make(QualityTier::High, 8000);
  b->enabled = false;
  for (int i = 0; i < 20; ++i) b->on_video_backpressure("tcp_backpressure_drop");
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(b->backpressure_count, 20u);
}

TEST_F(Abr, SwitchedOffOnlyCountsAndLogs) {
  auto a = make(QualityTier::High, 8000);
  a->enabled = false;
  a->healthy_streak = 3;
  a->congestion_streak = 1;
  auto r = healthy();
  r.rtt_ms = 5000;
  a->on_receiver_health(r);
  EXPECT_EQ(log.count("WARN quorvane_desktop::publisher::direct_abr ABR: PANIC DROP! Avg RTT is 5000ms"), 1u);
  EXPECT_EQ(a->healthy_streak, 0u);
  EXPECT_EQ(a->congestion_streak, 0u);
  EXPECT_TRUE(actions.empty());
  EXPECT_EQ(a->bitrate_bps, 8'000'000u);

  // The RTT window keeps 3 s of samples: the panic sample ages out.
  now += 3001ms;
  auto s = healthy();
  s.rtt_ms = 100;
  a->on_receiver_health(s);
  EXPECT_EQ(a->rtt_samples.size(), 1u);
}

TEST_F(Abr, StatusLine) {
  auto a = make(QualityTier::High, 8000);
  a->enabled = false;
  a->sender_fps = 30;
  a->at_max_since = now;
  auto mild = healthy();
  mild.rtt_ms = 450;
  mild.loss_percent = 0.3f;
  a->on_receiver_health(mild);  // no line yet: 3 s have not passed
  EXPECT_TRUE(actions.empty());
  now += 3s;
  a->on_receiver_health(mild);  // the second mild report would drop; switched off it only logs
  now += 3s;
  mild.rtt_ms = 420;
  a->congestion_streak = 0;
  a->on_receiver_health(mild);
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "log tidelink-adaptive-periodic | High | Bitrate: 8000kbps | Cap: 30fps | RTT: 435ms | "
                            "Loss: 0.3% | SFPS: 30.0 | RFPS: 30 | State: STABLE_MAX | Scene: Dynamic(Video/Game)");
}

}  // namespace
}  // namespace direct
