#pragma once
// The display layer of one session: decoded pictures waiting for their time
// on the layer's clock, and the picture on screen. Internal to the media
// backend (it carries FFmpeg types).
#include "host/video_overlay.hpp"
#include "receiver/media/internal.hpp"

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <deque>
#include <mutex>

struct SwsContext;

namespace receiver::media::macos {

// The layer's control clock: reads base_us at `created`, then runs at rate 1.
struct VideoTimebase {
  Clock::time_point created;
  std::int64_t base_us = 0;
  std::int64_t time_us(Clock::time_point now) const {
    return base_us + std::chrono::duration_cast<std::chrono::microseconds>(now - created).count();
  }
  Clock::time_point wall_time_of(std::int64_t pts_us) const {
    return created + std::chrono::microseconds(pts_us - base_us);
  }
};

// One decoded picture: the decoder's own frame, referenced, never copied.
class Picture final : public host::OverlayPicture {
 public:
  Picture(AVFrame* src, std::uint64_t pts_us, bool immediately, Clock::time_point decoded);
  ~Picture() override;
  std::int32_t width() const override { return frame_->width; }
  std::int32_t height() const override { return frame_->height; }
  bool render(std::uint8_t* dst, std::int32_t stride, std::int32_t dst_w, std::int32_t dst_h, double src_x,
              double src_y, double src_w, double src_h) const override;
  Clock::time_point decoded_at() const override { return decoded_; }
  std::uint64_t serial() const override { return serial_; }
  std::uint64_t pts_us() const { return pts_; }
  bool immediately() const { return immediately_; }
  const AVFrame& frame() const { return *frame_; }

 private:
  AVFrame* frame_;
  std::uint64_t pts_;
  bool immediately_;
  Clock::time_point decoded_;
  std::uint64_t serial_;
};

// Figures of the pictures that reached the window (the benchmark reads them).
struct PresentStats {
  std::uint64_t presented = 0;
  std::uint64_t skipped = 0;  // decoded but replaced before a paint
  std::vector<double> decode_to_display_ms;  // the most recent, at most 8192
  std::vector<double> due_to_display_ms;
};

class DisplayLayer final : public host::OverlayVideoLayer {
 public:
  std::shared_ptr<const host::OverlayPicture> picture_at(Clock::time_point now) override;
  std::optional<host::OverlayContentBounds> content_bounds() override;
  void presented(const host::OverlayPicture& picture, Clock::time_point at) override;

  void set_control_timebase(std::shared_ptr<VideoTimebase> tb);
  std::optional<Clock::time_point> wall_time_of(std::uint64_t pts_us);
  // Dropped when the layer was flushed after `generation`.
  void enqueue(std::shared_ptr<Picture> picture, std::uint64_t generation);
  // Queued pictures go, the one on screen stays.
  void flush();
  // Everything goes, the screen turns black.
  void flush_and_remove_image();
  bool ready_for_more();
  std::uint64_t flush_generation() const { return flushes_.load(); }
  bool flushed_since(std::uint64_t generation) const { return flushes_.load() != generation; }
  void job_queued() { ++jobs_; }
  void job_done() { --jobs_; }
  PresentStats stats();

 private:
  std::mutex m_;
  std::shared_ptr<VideoTimebase> timebase_;
  std::deque<std::shared_ptr<Picture>> queue_;
  std::shared_ptr<Picture> current_;
  std::atomic<std::uint64_t> flushes_{0};
  std::atomic<int> jobs_{0};
  std::uint64_t last_presented_serial_ = 0;
  std::uint64_t last_taken_serial_ = 0;
  PresentStats stats_;
};

// Conversions of decoded pictures into window pixels (one per paint).
inline std::atomic<std::uint64_t> PICTURE_RENDERS{0};
inline std::atomic<std::uint64_t> PICTURE_RENDER_NS{0};

// The current session's layer, if any (the benchmark and tests read it).
std::shared_ptr<DisplayLayer> current_display_layer();

}  // namespace receiver::media::macos
