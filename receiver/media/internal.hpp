#pragma once
// The desktop media backend's process-wide pieces as its own files see each
// other (video, audio, timeline, overlay link, pointer). Not for the rest of
// the receiver: they reach the backend through backend.hpp only.
#include "host/video_overlay.hpp"
#include "receiver/media/backend.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace receiver::media::macos {

inline constexpr std::string_view kTarget = "quorvane_desktop::receiver::media::macos";
using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kPlayoutDelayUs = 200'000;
inline constexpr std::uint64_t kLeadCeilingUs = 400'000;

// NAL units of an Annex-B access unit (h264_format.hpp).
std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> data);

// The timeline shared by audio and video: the first packet of either after a
// reset anchors a wall-clock instant to its phone timestamp.
struct Anchor {
  Clock::time_point at;
  std::uint64_t pts_us = 0;
};
Anchor timeline_anchor(std::uint64_t pts_us);
void timeline_reset();
// due = anchor + (pts - anchor pts, at least 0) + the playout delay.
Clock::time_point due_time(const Anchor& a, std::uint64_t pts_us);

// Video half (video.cpp).
void push_video(std::vector<std::uint8_t> data, std::uint64_t pts_us);
void video_play();  // steps of play after the timelines: state, new layer, attach
void video_stop();
std::optional<VideoContentBounds> current_content_bounds();  // takes the decoder state's lock
std::optional<VideoContentBounds> exposed_content_bounds();  // the backend's video_content_bounds
void set_reported_content_bounds(std::optional<VideoContentBounds> bounds);
void relayout_video_layer();

// Sync diagnostics (video.cpp), fed by the audio path.
void sync_diag_note_audio(std::uint64_t pts_us);
void sync_diag_clear();

// What the diagnostics read of the audio path (audio.cpp).
struct AudioDiag {
  bool has_engine = false;
  bool muted = false;
  double volume = -1;
  std::optional<double> play_seconds;
  std::uint64_t skipped_late = 0, packets = 0, total_bytes = 0, min_bytes = 0, max_bytes = 0;
};
AudioDiag audio_diag();
inline std::atomic<std::uint64_t> AUDIO_DROPPED{0}, AUDIO_DECODE_ERRORS{0}, PLAYER_RESTARTS{0};
inline std::atomic<std::uint64_t> AUDIO_LATE_LAST{0};
inline std::atomic<std::int64_t> AUDIO_AHEAD_LAST{0};
inline std::atomic<std::int64_t> AUDIO_AHEAD_MIN{INT64_MAX}, AUDIO_AHEAD_MAX{INT64_MIN};
inline std::atomic<bool> AUDIO_DEVICE_SWITCH_PENDING{false};
inline std::atomic<bool> OUTPUT_DEVICE_LISTENER_INSTALLED{false};

// Audio half (audio.cpp).
void push_audio(std::span<const std::uint8_t> data, std::uint64_t pts_us, bool config);
void audio_reset_timeline();  // takes the audio state's lock
void audio_set_muted(bool muted);
std::string query_default_output_device_name();
void install_output_device_listener();

// The overlay host of the running application (none in tests without one).
std::shared_ptr<host::VideoOverlayHost> overlay_host();

}  // namespace receiver::media::macos
