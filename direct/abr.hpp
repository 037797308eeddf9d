#pragma once
// The adaptive-bitrate controller of one direct session: fed by the TV's
// health reports and the video channel's notices, it decides bitrate,
// frame-rate cap and quality tier and hands each decision to its delegate.
// Fast and hard on congestion, slow and evidence-driven on recovery. Not
// thread-safe by itself: the session keeps it behind one lock.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace direct {

inline constexpr std::string_view kAbrTarget = "quorvane_desktop::publisher::direct_abr";

enum class QualityTier : std::uint8_t { Extreme = 0, Low = 1, Mid = 2, High = 3 };
std::string_view tier_name(QualityTier t);
QualityTier tier_from_number(std::uint32_t n);  // above 2: High

namespace abr_action {
struct SetBitrate {
  std::uint32_t bps;
  std::string reason;
};
struct SetFpsCap {
  std::uint32_t fps;
  std::string reason;
};
struct SetTier {
  std::uint32_t tier;
  std::string reason;
};
struct Log {
  std::string text;
};
}  // namespace abr_action
using AbrAction = std::variant<abr_action::SetBitrate, abr_action::SetFpsCap, abr_action::SetTier, abr_action::Log>;

class AbrDelegate {
 public:
  virtual ~AbrDelegate() = default;
  virtual void execute_action(AbrAction action) = 0;
};

struct ReceiverHealthReport {
  std::optional<std::uint32_t> target_fps;
  std::optional<std::uint32_t> rtt_ms;
  std::optional<float> loss_percent;
  double recv_video_fps = 0;
  double decode_in_fps = 0;
  double render_fps = 0;
  double sender_fps = 0;
  double decode_time_ms = 0;
  double recv_kbps = 0;
  std::uint32_t fps = 0;
  bool overloaded = false;
};

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Nanos = std::chrono::nanoseconds;
using ClockFn = std::function<Instant()>;

// "3.333s", "20s", "1.5ms": seconds with the fraction's trailing zeros dropped.
std::string format_duration(Nanos d);

class AdaptiveStreamingController {
 public:
  AdaptiveStreamingController(std::unique_ptr<AbrDelegate> delegate, QualityTier initial, std::uint32_t kbps,
                              ClockFn clock = {});

  void set_max_tier(QualityTier t);
  void on_receiver_health(ReceiverHealthReport& report);
  void on_video_backpressure(std::string_view reason);
  void on_video_queue_healthy();
  void apply_bitrate(std::uint32_t target, std::string_view reason);
  void apply_target_fps(std::uint32_t fps, std::string_view reason);
  void fast_drop_bitrate(std::string_view reason);
  void slow_rise_bitrate_if_stable(std::string_view reason, bool require_streak);
  void on_quality_tier_changed(QualityTier t);
  // The back-pressure streak as the video task clears it.
  void clear_backpressure_streak() {
    backpressure_window_start.reset();
    backpressure_count = 0;
  }

  // Fields (the session and tests read and set some of them).
  std::deque<std::pair<Instant, std::uint32_t>> rtt_samples;
  Nanos upshift_wait;
  Instant last_status_log;
  std::optional<Instant> last_fast_drop, last_slow_rise, last_congestion, backpressure_window_start,
      last_backpressure_hold, at_max_since, last_upshift;
  double sender_fps = 0.0;
  std::uint32_t max_bitrate_bps;
  std::uint32_t bitrate_bps;
  std::uint32_t fps_cap;
  std::uint32_t healthy_streak = 0;
  std::uint32_t congestion_streak = 0;
  std::uint32_t backpressure_count = 0;
  bool enabled = true;
  QualityTier tier;
  QualityTier max_tier = QualityTier::High;

  float effective_fps() const;
  std::uint32_t raw_floor() const;
  std::uint32_t bitrate_floor() const;
  std::uint32_t tier_ceiling(QualityTier t) const;

 private:
  Instant now() const { return clock_ ? clock_() : Clock::now(); }
  void log_action(std::string text);
  std::unique_ptr<AbrDelegate> delegate_;
  ClockFn clock_;
};

}  // namespace direct
