#include "receiver/media/video_layer.hpp"

#include "receiver/media/content_bounds.hpp"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>

namespace receiver::media::macos {
namespace {
std::atomic<std::uint64_t> g_serial{0};
constexpr std::size_t kStatsKept = 8192;
// Decoded pictures plus packets still to decode that a layer holds before it
// says it is full (a second and a half at 60 frames per second).
constexpr std::size_t kLayerCapacity = 90;

void keep(std::vector<double>& v, double x) {
  if (v.size() >= kStatsKept) v.erase(v.begin(), v.begin() + kStatsKept / 2);
  v.push_back(x);
}
}  // namespace

Picture::Picture(AVFrame* src, std::uint64_t pts_us, bool immediately, Clock::time_point decoded)
    : frame_(av_frame_alloc()), pts_(pts_us), immediately_(immediately), decoded_(decoded), serial_(++g_serial) {
  av_frame_move_ref(frame_, src);
}

Picture::~Picture() { av_frame_free(&frame_); }

bool Picture::render(std::uint8_t* dst, std::int32_t stride, std::int32_t dst_w, std::int32_t dst_h, double src_x,
                     double src_y, double src_w, double src_h) const {
  if (dst_w <= 0 || dst_h <= 0) return false;
  ++PICTURE_RENDERS;
  const auto* desc = av_pix_fmt_desc_get(AVPixelFormat(frame_->format));
  if (!desc) return false;
  // The source rectangle, on the chroma grid so every plane starts on a whole sample.
  const int ax = 1 << desc->log2_chroma_w, ay = 1 << desc->log2_chroma_h;
  int x = std::clamp(int(std::floor(src_x)), 0, frame_->width - 1) / ax * ax;
  int y = std::clamp(int(std::floor(src_y)), 0, frame_->height - 1) / ay * ay;
  int w = std::clamp(int(std::ceil(src_x + src_w)), x + 1, frame_->width) - x;
  int h = std::clamp(int(std::ceil(src_y + src_h)), y + 1, frame_->height) - y;
  // One scaler per rendering thread (each overlay view has its own), freed
  // when that thread ends: a view closed with its session leaks none.
  struct ThreadScaler {
    SwsContext* ctx = nullptr;
    ~ThreadScaler() {
      if (ctx) sws_freeContext(ctx);
    }
  };
  thread_local ThreadScaler scaler;
  scaler.ctx = sws_getCachedContext(scaler.ctx, w, h, AVPixelFormat(frame_->format), dst_w, dst_h, AV_PIX_FMT_BGRA,
                                    SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
  SwsContext* sws = scaler.ctx;
  if (!sws) return false;
  const std::uint8_t* planes[4] = {};
  int pitches[4] = {};
  for (int p = 0; p < 4 && frame_->data[p]; ++p) {
    const bool chroma = (p == 1 || p == 2) && !(desc->flags & AV_PIX_FMT_FLAG_RGB);
    const int px = chroma ? x >> desc->log2_chroma_w : x, py = chroma ? y >> desc->log2_chroma_h : y;
    int step = 1;
    for (int c = 0; c < desc->nb_components; ++c)
      if (desc->comp[c].plane == p) step = std::max(step, desc->comp[c].step);
    planes[p] = frame_->data[p] + std::ptrdiff_t(py) * frame_->linesize[p] + std::ptrdiff_t(px) * step;
    pitches[p] = frame_->linesize[p];
  }
  std::uint8_t* out[4] = {dst, nullptr, nullptr, nullptr};
  int out_stride[4] = {stride, 0, 0, 0};
  const auto t0 = Clock::now();
  const bool ok = sws_scale(sws, planes, pitches, 0, h, out, out_stride) > 0;
  PICTURE_RENDER_NS += std::uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  return ok;
}

std::shared_ptr<const host::OverlayPicture> DisplayLayer::picture_at(Clock::time_point now) {
  std::lock_guard l(m_);
  const std::optional<std::int64_t> t = timebase_ ? std::optional(timebase_->time_us(now)) : std::nullopt;
  while (!queue_.empty()) {
    auto& p = queue_.front();
    if (!p->immediately() && (!t || std::int64_t(p->pts_us()) > *t)) break;
    if (current_ && current_->serial() > last_presented_serial_ && current_->serial() != last_taken_serial_)
      ++stats_.skipped;
    current_ = std::move(p);
    queue_.pop_front();
  }
  if (current_) last_taken_serial_ = current_->serial();
  return current_;
}

std::optional<host::OverlayContentBounds> DisplayLayer::content_bounds() {
  auto b = current_content_bounds();
  if (!b) return std::nullopt;
  return host::OverlayContentBounds{b->frame_width, b->frame_height,  b->content_x,
                                     b->content_y,   b->content_width, b->content_height};
}

void DisplayLayer::presented(const host::OverlayPicture& picture, Clock::time_point at) {
  std::lock_guard l(m_);
  if (picture.serial() == last_presented_serial_) return;
  last_presented_serial_ = picture.serial();
  ++stats_.presented;
  keep(stats_.decode_to_display_ms,
       std::chrono::duration<double, std::milli>(at - picture.decoded_at()).count());
  const auto& p = static_cast<const Picture&>(picture);
  if (timebase_ && !p.immediately())
    keep(stats_.due_to_display_ms,
         std::chrono::duration<double, std::milli>(at - timebase_->wall_time_of(std::int64_t(p.pts_us()))).count());
}

void DisplayLayer::set_control_timebase(std::shared_ptr<VideoTimebase> tb) {
  std::lock_guard l(m_);
  timebase_ = std::move(tb);
}

std::optional<Clock::time_point> DisplayLayer::wall_time_of(std::uint64_t pts_us) {
  std::lock_guard l(m_);
  if (!timebase_) return std::nullopt;
  return timebase_->wall_time_of(std::int64_t(pts_us));
}

void DisplayLayer::enqueue(std::shared_ptr<Picture> picture, std::uint64_t generation) {
  std::lock_guard l(m_);
  if (flushes_.load() != generation) return;
  queue_.push_back(std::move(picture));
}

void DisplayLayer::flush() {
  std::lock_guard l(m_);
  ++flushes_;
  queue_.clear();
}

void DisplayLayer::flush_and_remove_image() {
  std::lock_guard l(m_);
  ++flushes_;
  queue_.clear();
  current_.reset();
}

bool DisplayLayer::ready_for_more() {
  std::lock_guard l(m_);
  return queue_.size() + std::size_t(std::max(jobs_.load(), 0)) < kLayerCapacity;
}

PresentStats DisplayLayer::stats() {
  std::lock_guard l(m_);
  return stats_;
}

}  // namespace receiver::media::macos
