#pragma once
// The shared cells and statistics of one direct session, the delegate that
// turns the controller's decisions into cell writes and VIDEO_CONFIG texts,
// and the handling of what the TV says on the control channel.
#include "common/channel.hpp"
#include "common/poisoned.hpp"
#include "direct/abr.hpp"
#include "host/host.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace direct {

inline constexpr std::string_view kStreamTarget = "quorvane_desktop::publisher::direct_tcp_stream";

struct VideoParams {
  std::uint32_t width = 0, height = 0, fps = 0, bitrate_kbps = 0;
};

// Copies share the cells. Locks: the controller's before any other, and no
// two cell locks at once.
struct AbrState {
  std::shared_ptr<common::Poisonable<std::uint32_t>> bitrate_kbps;
  std::shared_ptr<common::Poisonable<std::uint32_t>> fps_cap;
  std::shared_ptr<common::Poisonable<std::uint32_t>> tier;
  std::shared_ptr<std::atomic<bool>> keyframe_requested;
  std::shared_ptr<common::Poisonable<VideoParams>> video_params;
  std::shared_ptr<common::Poisonable<std::unique_ptr<AdaptiveStreamingController>>> controller;

  static AbrState create(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps);

  // Plain reads of one cell (0 when its lock is poisoned).
  std::uint32_t read_bitrate_kbps() const;
  std::uint32_t read_fps_cap() const;
  std::uint32_t read_tier() const;
  VideoParams read_video_params() const;
};

// "VIDEO_CONFIG|width=..|...|playMode=low_latency" from the cells, one lock at a time.
std::string build_video_config(const AbrState& abr);

struct TidelinkSessionStats {
  TidelinkSessionStats(std::string id, bool audio);

  struct Sum {
    void add(double v) {
      std::lock_guard l(m);
      value += v;
    }
    double get() {
      std::lock_guard l(m);
      return value;
    }
    std::mutex m;
    double value = 0.0;
  };

  const std::string session_id;
  const Instant started_at;
  std::atomic<std::uint64_t> video_frames_sent{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> audio_bytes_sent{0};
  std::atomic<std::uint64_t> bufferbloat_flushes{0};
  std::atomic<std::uint64_t> keyframe_drops{0};
  Sum recv_kbps_sum;
  std::atomic<std::uint64_t> recv_kbps_samples{0};
  Sum render_fps_sum;
  std::atomic<std::uint64_t> render_fps_samples{0};
  Sum decode_time_ms_sum;
  std::atomic<std::uint64_t> decode_time_ms_samples{0};
  Sum loss_percent_sum;
  std::atomic<std::uint64_t> loss_percent_samples{0};
  std::atomic<std::uint64_t> tv_video_drop_total{0};
  std::atomic<std::uint64_t> tv_video_sync_drop_total{0};
  std::atomic<std::uint64_t> tv_video_bytes_total{0};
  Sum rtt_ms_sum;
  std::atomic<std::uint64_t> rtt_ms_samples{0};
  Sum av_delta_us_abs_sum;
  std::atomic<std::uint64_t> av_delta_us_samples{0};
  Sum e2e_ms_sum;
  std::atomic<std::uint64_t> e2e_ms_samples{0};
  common::Poisonable<std::string> video_codec{std::string("unknown")};
  const bool audio_enabled;

  static std::shared_ptr<TidelinkSessionStats> create(std::string session_id, bool audio_enabled) {
    return std::make_shared<TidelinkSessionStats>(std::move(session_id), audio_enabled);
  }
};
using StatsHandle = std::shared_ptr<TidelinkSessionStats>;

using ControlSender = common::Sender<std::string>;

class DirectAbrDelegate final : public AbrDelegate {
 public:
  DirectAbrDelegate(AbrState abr, ControlSender control_tx) : abr_(std::move(abr)), control_tx_(std::move(control_tx)) {}
  void execute_action(AbrAction action) override;

 private:
  AbrState abr_;
  ControlSender control_tx_;
};

// The TV's own bitrate action: changes the cells (not the controller), then
// tells the TV the resulting configuration.
void handle_abr_action(std::string_view message, const AbrState& abr, const ControlSender& control_tx);

// One text from the TV (not a PING: the readers answer those).
void handle_control_message(const ControlSender& control_tx, std::string_view text, const AbrState& abr,
                            TidelinkSessionStats& stats);

void emit_network_warning(host::Host& app, const std::string& session_id, const std::string& channel,
                          const std::string& host, std::uint16_t port, std::uint32_t consecutive_timeouts);

struct AdtsConfig {
  std::uint8_t profile = 0;
  std::uint8_t sampling_frequency_index = 0;
  std::uint8_t channel_configuration = 0;
};
std::expected<AdtsConfig, std::string> adts_config_from_audio_specific_config(std::span<const std::uint8_t> bytes);

// Number readers of the control texts: digits with an optional "+", in range.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max);
// A decimal float as the TV writes it (sign, fraction, exponent, inf, nan).
std::optional<double> parse_float(std::string_view s);

}  // namespace direct
