#include "direct/abr.hpp"

#include "common/debug_form.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace direct {

namespace log = common::logging;
using namespace std::chrono_literals;

namespace {

constexpr float kRefFps[] = {15.0f, 15.0f, 30.0f, 30.0f};
constexpr float kBaseBps[] = {1'500'000.0f, 1'000'000.0f, 1'500'000.0f, 2'500'000.0f};
constexpr std::uint32_t kCeilings[] = {419'430, 1'048'576, 1'572'864};
constexpr std::uint32_t kFpsLimit[] = {15, 15, 30, 30};
constexpr std::uint32_t kMinBps = 1'500'000;
constexpr Nanos kInitialWait = 3s + 333'000'000ns;
constexpr Nanos kMaxWait = 20s;

int idx(QualityTier t) { return static_cast<int>(t); }

std::uint32_t sat_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

Nanos since(Instant now, Instant then) { return now > then ? now - then : Nanos(0); }
long long whole_secs(Nanos d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

Nanos doubled(Nanos d) { return std::min(d * 2, kMaxWait); }

bool is_streak_reason(std::string_view r) {
  return r == "backend_queue_full" || r == "tcp_backpressure_drop" || r == "tcp_drop_newest_pframe" ||
         r == "keyframe_queue_preempt";
}

// The shortest text that reads back as the same f32, always with a fraction.
std::string float_debug(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string_view tier_name(QualityTier t) {
  switch (t) {
    case QualityTier::Extreme: return "Extreme";
    case QualityTier::Low: return "Low";
    case QualityTier::Mid: return "Mid";
    case QualityTier::High: return "High";
  }
  return "High";
}

QualityTier tier_from_number(std::uint32_t n) { return n <= 2 ? static_cast<QualityTier>(n) : QualityTier::High; }

std::string format_duration(Nanos d) {
  const auto ns = static_cast<unsigned long long>(std::max<long long>(d.count(), 0));
  auto fmt_unit = [](unsigned long long whole, unsigned long long frac, int digits, const char* unit) {
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
  };
  if (ns >= 1'000'000'000ull) return fmt_unit(ns / 1'000'000'000ull, ns % 1'000'000'000ull, 9, "s");
  if (ns >= 1'000'000ull) return fmt_unit(ns / 1'000'000ull, ns % 1'000'000ull, 6, "ms");
  if (ns >= 1'000ull) return fmt_unit(ns / 1'000ull, ns % 1'000ull, 3, "µs");
  return fmt::format("{}ns", ns);
}

AdaptiveStreamingController::AdaptiveStreamingController(std::unique_ptr<AbrDelegate> delegate, QualityTier initial,
                                                         std::uint32_t kbps, ClockFn clock)
    : upshift_wait(kInitialWait), delegate_(std::move(delegate)), clock_(std::move(clock)) {
  last_status_log = now();
  // Bitrates above what 32 bits of bit/s hold are kept at the largest one.
  const std::uint64_t bps = static_cast<std::uint64_t>(kbps) * 1000;
  max_bitrate_bps = bitrate_bps = static_cast<std::uint32_t>(std::min<std::uint64_t>(bps, 0xFFFFFFFFull));
  fps_cap = kFpsLimit[idx(initial)];
  tier = initial;
}

void AdaptiveStreamingController::log_action(std::string text) {
  if (delegate_) delegate_->execute_action(abr_action::Log{std::move(text)});
}

float AdaptiveStreamingController::effective_fps() const {
  if (sender_fps > 0) return static_cast<float>(std::min(sender_fps, static_cast<double>(fps_cap)));
  return static_cast<float>(fps_cap);
}

std::uint32_t AdaptiveStreamingController::raw_floor() const {
  const float ratio = std::min(1.0f, effective_fps() / kRefFps[idx(tier)]);
  return sat_u32(static_cast<double>(kBaseBps[idx(tier)] * ratio));
}

std::uint32_t AdaptiveStreamingController::bitrate_floor() const { return std::max(raw_floor(), kMinBps); }

std::uint32_t AdaptiveStreamingController::tier_ceiling(QualityTier t) const {
  return t == QualityTier::High ? max_bitrate_bps : kCeilings[idx(t)];
}

void AdaptiveStreamingController::apply_bitrate(std::uint32_t target, std::string_view reason) {
  const std::uint32_t floor = bitrate_floor();
  const std::uint32_t ceiling = tier_ceiling(tier);
  std::uint32_t v = std::min(std::max(target, floor), ceiling);
  v = static_cast<std::uint32_t>((v + 100'000u) / 200'000u) * 200'000u;
  v = std::max(std::min(v, ceiling), floor);
  if (v == bitrate_bps) return;
  bitrate_bps = v;
  if (delegate_) delegate_->execute_action(abr_action::SetBitrate{v, std::string(reason)});
}

void AdaptiveStreamingController::apply_target_fps(std::uint32_t fps, std::string_view reason) {
  if (!enabled) return;
  std::uint32_t r = fps >= 30 ? 30 : fps >= 20 ? 20 : fps >= 15 ? 15 : 10;
  if (tier <= QualityTier::Low) r = std::min<std::uint32_t>(r, 15);
  if (r == fps_cap) return;
  fps_cap = r;
  if (delegate_) delegate_->execute_action(abr_action::SetFpsCap{r, std::string(reason)});
}

void AdaptiveStreamingController::fast_drop_bitrate(std::string_view reason) {
  if (!enabled) return;
  at_max_since.reset();
  const Instant t = now();
  if (last_fast_drop && since(t, *last_fast_drop) < 200ms) return;
  if (last_upshift && since(t, *last_upshift) < 6s + 666'000'000ns) {
    const auto up = since(t, *last_upshift);
    upshift_wait = doubled(upshift_wait);
    log_action(fmt::format("tidelink-adaptive | 升档后 {}s 内发生网络拥塞(FastDrop)，触发退避惩罚，下次升档等待期增加至 {}s",
                           whole_secs(up), whole_secs(upshift_wait)));
    last_upshift.reset();
  }
  last_fast_drop = t;
  last_congestion = t;
  healthy_streak = 0;
  congestion_streak = 0;
  const std::uint32_t cut = sat_u32(static_cast<double>(static_cast<float>(bitrate_bps) * 0.7f));
  std::uint32_t w = std::max(raw_floor(), cut);
  w = std::max(w, kMinBps);
  apply_bitrate(w, reason);
  if (max_tier == QualityTier::High) {
    if (fps_cap <= 10) return;
    std::uint32_t d = fps_cap - 10;
    if (fps_cap < 26) d += 5;
    std::uint32_t cap = d > 29 ? 30 : d > 19 ? 20 : d >= 15 ? 15 : 10;
    if (tier <= QualityTier::Low) cap = std::min<std::uint32_t>(cap, 15);
    if (cap != fps_cap) {
      fps_cap = cap;
      if (delegate_) delegate_->execute_action(abr_action::SetFpsCap{cap, std::string(reason)});
    }
    return;
  }
  log_action(fmt::format("tidelink-adaptive | 2.4G弱网保护生效：遇到卡顿(reason={})只降码率，不降帧率", reason));
}

void AdaptiveStreamingController::on_receiver_health(ReceiverHealthReport& report) {
  const Instant t = now();
  report.sender_fps = sender_fps;
  if (report.rtt_ms) rtt_samples.emplace_back(t, *report.rtt_ms);
  while (!rtt_samples.empty() && since(t, rtt_samples.front().first) > 3s) rtt_samples.pop_front();
  std::uint64_t sum = 0;
  for (auto& s : rtt_samples) sum += s.second;
  const std::uint64_t avg_rtt = rtt_samples.empty() ? 0 : sum / rtt_samples.size();
  const float loss = report.loss_percent.value_or(0.0f);

  if (avg_rtt >= 4000) {
    log::warn(kAbrTarget, fmt::format("ABR: PANIC DROP! Avg RTT is {}ms", avg_rtt));
    healthy_streak = 0;
    congestion_streak = 0;
    const std::string reason = fmt::format("avg_rtt_panic_{}", avg_rtt);
    if (!enabled) return;
    const Instant t2 = now();
    last_fast_drop = t2;
    last_congestion = t2;
    upshift_wait = kMaxWait;
    at_max_since.reset();
    log_action("tidelink-adaptive | 极度拥塞(RTT>4000ms)，触发紧急避险，瞬间砍码率至底线");
    if (bitrate_bps > kMinBps) apply_bitrate(kMinBps, reason);
    if (max_tier != QualityTier::High) {
      log_action(fmt::format("tidelink-adaptive | 2.4G弱网保护生效：遇到极度拥塞(reason={})只降码率，不降帧率", reason));
    } else if (fps_cap != 10) {
      fps_cap = 10;
      if (delegate_) delegate_->execute_action(abr_action::SetFpsCap{10, reason});
    }
    return;
  }

  const bool render_bottleneck = report.recv_video_fps >= 12.0 && report.render_fps < 0.5 * report.recv_video_fps;
  const bool severe = report.overloaded || loss >= 5.0f || render_bottleneck || avg_rtt >= 601;
  const bool mild = !severe && (loss >= 2.0f || avg_rtt >= 401);
  bool drop = severe;
  if (mild) {
    ++congestion_streak;
    log::info(kAbrTarget, fmt::format("ABR: transient congestion detected, streak={}", congestion_streak));
    drop = congestion_streak >= 2;
  } else if (!severe) {
    congestion_streak = 0;
  }
  if (drop) {
    log::info(kAbrTarget, fmt::format("ABR: triggering fast drop due to congestion. instant={}, streak={}",
                                      severe ? "true" : "false", congestion_streak));
    healthy_streak = 0;
    congestion_streak = 0;
    fast_drop_bitrate(render_bottleneck ? "tv_render_bottleneck" : "receiver_health");
    return;
  }

  // The TV renders well below the cap while we keep up with it.
  if (report.fps != 0 && fps_cap > 3 && report.fps < fps_cap - 3 &&
      (sender_fps <= 0 || sender_fps >= static_cast<double>(fps_cap) - 2.0)) {
    healthy_streak = 0;
    if (max_tier == QualityTier::High) {
      apply_target_fps(std::max<std::uint32_t>(report.fps, 10), "receiver_render_fps");
    } else {
      log_action(fmt::format("tidelink-adaptive | 2.4G弱网保护生效：TV渲染卡顿({}fps)，只降码率不降帧率", report.fps));
      fast_drop_bitrate("receiver_render_fps");
    }
  }

  const std::uint32_t fps_floor = fps_cap < 2 ? 0 : fps_cap - 2;
  const bool fps_ok = report.fps >= fps_floor ||
                      (report.sender_fps > 0 && report.sender_fps < static_cast<double>(fps_cap) - 2.0 &&
                       static_cast<double>(report.fps) >= report.sender_fps - 2.0);
  const bool evidence = !report.overloaded && report.rtt_ms && *report.rtt_ms >= 1 && *report.rtt_ms <= 300 &&
                        report.loss_percent && *report.loss_percent <= 1.0f &&
                        (report.recv_video_fps < 12.0 || !(0.75 * report.recv_video_fps > report.render_fps)) &&
                        fps_ok;
  if (evidence) {
    ++healthy_streak;
    log::info(kAbrTarget, fmt::format("ABR: healthy_report_streak={}", healthy_streak));
  } else {
    log::info(kAbrTarget,
              fmt::format("ABR: unreliable recovery evidence. fps={}, target={}, overloaded={}, rtt={}, loss={}",
                          report.fps, fps_cap, report.overloaded ? "true" : "false",
                          common::debug_text(report.rtt_ms),
                          report.loss_percent ? "Some(" + float_debug(*report.loss_percent) + ")"
                                              : std::string("None")));
    healthy_streak = 0;
  }

  slow_rise_bitrate_if_stable("receiver_health_recover", true);

  if (since(t, last_status_log) >= 3s) {
    last_status_log = t;
    const char* state = at_max_since             ? "STABLE_MAX"
                        : congestion_streak != 0 ? "CONGESTED"
                        : healthy_streak != 0    ? "RECOVERING"
                                                 : "UNSTABLE";
    const char* scene = sender_fps < 10.0   ? "Static(Doc/Web)"
                        : sender_fps >= 24.0 ? "Dynamic(Video/Game)"
                                             : "Mixed(Scroll/Anim)";
    log_action(fmt::format("tidelink-adaptive-periodic | {} | Bitrate: {}kbps | Cap: {}fps | RTT: {}ms | Loss: {:.1f}% | "
                           "SFPS: {:.1f} | RFPS: {} | State: {} | Scene: {}",
                           tier_name(tier), bitrate_bps / 1000, fps_cap, avg_rtt, loss, sender_fps, report.fps, state,
                           scene));
  }
}

void AdaptiveStreamingController::slow_rise_bitrate_if_stable(std::string_view reason, bool require_streak) {
  if (!enabled) return;
  const Instant t = now();
  if (upshift_wait > kInitialWait && last_congestion && since(t, *last_congestion) > 13s + 333'000'000ns) {
    upshift_wait = kInitialWait;
    log_action(fmt::format("tidelink-adaptive | 连续 {}s 无拥塞，网络恢复平稳，重置升档等待期至 {}s", 13, 3));
  }
  if (last_congestion && since(t, *last_congestion) < 4s) {
    log::info(kAbrTarget, "ABR: waiting for recovery stable window");
    return;
  }
  if (last_slow_rise && since(t, *last_slow_rise) < 1s + 333'000'000ns) {
    log::info(kAbrTarget, "ABR: waiting for slow rise cooldown");
    return;
  }
  if (require_streak && healthy_streak < 2) {
    log::info(kAbrTarget, fmt::format("ABR: waiting for healthy streak, current={}", healthy_streak));
    return;
  }
  const std::uint32_t max_bps = tier_ceiling(tier);
  const std::uint32_t max_fps = kFpsLimit[idx(tier)];
  log::info(kAbrTarget, fmt::format("ABR: slow rise check: current_bps={}, max_bps={}, current_fps={}, max_fps={}",
                                    bitrate_bps, max_bps, fps_cap, max_fps));
  if (fps_cap < max_fps) {
    if (sender_fps >= std::max(static_cast<double>(fps_cap) - 3.0, 0.0)) {
      std::uint32_t next = fps_cap < 10 ? 10 : fps_cap < 15 ? 15 : fps_cap < 20 ? 20 : 30;
      next = std::min(next, max_fps);
      if (next != fps_cap) {
        fps_cap = next;
        if (delegate_) delegate_->execute_action(abr_action::SetFpsCap{next, "slow_rise_fps"});
      }
    } else {
      log::info(kAbrTarget, fmt::format("ABR: skipping fps upgrade. sender_fps={:.1f} is bottlenecked below "
                                        "current_fps_cap={}",
                                        sender_fps, fps_cap));
    }
  }
  if (bitrate_bps < max_bps || fps_cap < max_fps) {
    const std::uint32_t rise = sat_u32(static_cast<double>(static_cast<float>(bitrate_bps) * 1.375f));
    at_max_since.reset();
    last_slow_rise = t;
    apply_bitrate(std::min(max_bps, rise), reason);
    healthy_streak = 0;
    return;
  }
  if (!at_max_since) {
    log::info(kAbrTarget, "ABR: reached max bitrate, start timer");
    at_max_since = t;
    return;
  }
  const auto at_max = since(t, *at_max_since);
  log::info(kAbrTarget,
            fmt::format("ABR: time at max bitrate: {}, need: {}", format_duration(at_max), format_duration(upshift_wait)));
  if (at_max <= upshift_wait) return;
  at_max_since.reset();
  log_action(fmt::format("tidelink-adaptive | 网络长期稳定，已达到当前档位满血状态 (stable_at_max_bitrate_wait_{})",
                         whole_secs(upshift_wait)));
}

void AdaptiveStreamingController::on_video_backpressure(std::string_view reason) {
  fast_drop_bitrate(reason);
  if (!is_streak_reason(reason)) return;
  const Instant t = now();
  if (last_backpressure_hold && since(t, *last_backpressure_hold) < 12s) return;
  if (backpressure_window_start && since(t, *backpressure_window_start) <= 1500ms) {
    ++backpressure_count;
  } else {
    backpressure_window_start = t;
    backpressure_count = 1;
    return;
  }
  if (backpressure_count < 12) return;
  if (bitrate_bps > bitrate_floor() + 80'000u) return;
  last_backpressure_hold = t;
  backpressure_window_start.reset();
  backpressure_count = 0;
  healthy_streak = 0;
  log_action(fmt::format("tidelink-adaptive | 连续发送拥塞命中，保持当前 1080p 分辨率配置 ({}|bitrate={}kbps|tier={})",
                         reason, bitrate_bps / 1000, tier_name(tier)));
}

void AdaptiveStreamingController::on_video_queue_healthy() {
  clear_backpressure_streak();
  slow_rise_bitrate_if_stable("queue_healthy", false);
}

void AdaptiveStreamingController::on_quality_tier_changed(QualityTier t) {
  const Instant n = now();
  if (t > tier) {
    last_upshift = n;
  } else if (t < tier) {
    if (last_upshift && since(n, *last_upshift) < 6s + 666'000'000ns) {
      const auto up = since(n, *last_upshift);
      upshift_wait = doubled(upshift_wait);
      log_action(fmt::format("tidelink-adaptive | 升档后 {}s 内发生降档，触发退避惩罚，下次升档等待期增加至 {}s",
                             whole_secs(up), whole_secs(upshift_wait)));
      last_upshift.reset();
    }
  }
  tier = t;
  backpressure_window_start.reset();
  congestion_streak = 0;
  backpressure_count = 0;
  const std::uint32_t ceiling = tier_ceiling(t);
  if (bitrate_bps > ceiling) apply_bitrate(ceiling, "quality_tier_cap");
  const std::uint32_t limit = kFpsLimit[idx(t)];
  if (fps_cap != limit) {
    fps_cap = limit;
    if (delegate_) delegate_->execute_action(abr_action::SetFpsCap{limit, "quality_tier_changed"});
  }
}

void AdaptiveStreamingController::set_max_tier(QualityTier t) {
  max_tier = t;
  if (t == tier) return;
  log_action(fmt::format("tidelink-adaptive | 收到外部网络约束，当前档位死锁至: {}", tier_name(t)));
  if (delegate_) delegate_->execute_action(abr_action::SetTier{static_cast<std::uint32_t>(t), "lock_to_max_tier"});
  on_quality_tier_changed(t);
}

}  // namespace direct
