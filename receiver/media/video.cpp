// Video half of the desktop media backend: the phone's Annex-B access units
// are checked against the shared timeline on the caller's task, then decoded
// with libavcodec on a media thread of its own, just ahead of their due time,
// and held by the display layer until its clock reaches them. Key frames also
// feed the content-bounds scan.
#include "common/log.hpp"
#include "receiver/media/content_bounds.hpp"
#include "receiver/media/h264_format.hpp"
#include "receiver/media/internal.hpp"
#include "receiver/media/video_layer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace receiver::media::macos {
namespace log = common::logging;
using namespace std::chrono;

namespace {

// ---- the shared timeline -------------------------------------------------------

std::mutex g_timeline_mutex;  // AV_TIMELINE
std::optional<Anchor> g_anchor;
std::mutex g_timebase_mutex;  // VIDEO_TIMEBASE
std::shared_ptr<VideoTimebase> g_timebase;

}  // namespace

Anchor timeline_anchor(std::uint64_t pts_us) {
  std::lock_guard l(g_timeline_mutex);
  if (!g_anchor) g_anchor = Anchor{Clock::now(), pts_us};
  return *g_anchor;
}

void timeline_reset() {
  {
    std::lock_guard l(g_timeline_mutex);
    g_anchor.reset();
  }
  std::lock_guard l(g_timebase_mutex);
  g_timebase.reset();
}

Clock::time_point due_time(const Anchor& a, std::uint64_t pts_us) {
  const std::uint64_t d = pts_us > a.pts_us ? pts_us - a.pts_us : 0;
  const std::uint64_t total = d > UINT64_MAX - kPlayoutDelayUs ? UINT64_MAX : d + kPlayoutDelayUs;
  const auto cap = duration_cast<microseconds>(Clock::time_point::max() - a.at).count();
  return a.at + microseconds(std::min<std::uint64_t>(total, std::uint64_t(cap)));
}

namespace {

std::int64_t us_between(Clock::time_point from, Clock::time_point to) {
  return duration_cast<microseconds>(to - from).count();
}

// ---- decoder state ---------------------------------------------------------------

// What the parameter sets describe: the decoder is (re)opened from it.
struct FormatDescription {
  std::vector<std::uint8_t> extradata;  // Annex-B SPS + PPS
  std::int32_t width = 0, height = 0;   // the decoder's cropped picture size
  std::uint64_t generation = 0;
};

struct RotationProbe {
  BoundsLatch latch;
};

struct VideoDecoderState {
  std::vector<std::uint8_t> sps, pps;
  std::shared_ptr<const FormatDescription> format_description;
  std::optional<RotationProbe> idr_scanner;
  std::optional<VideoContentBounds> scanned_bounds;
  std::uint64_t enqueued_frames = 0;
  std::optional<VideoContentBounds> reported_bounds;
  std::int32_t frame_width = 0, frame_height = 0;
  std::uint32_t dropped_since_enqueue = 0;
  bool parameter_sets_warned = false;
  bool awaiting_keyframe = false;

  std::optional<VideoContentBounds> current_content_bounds() const {
    return combine_content_bounds({idr_scanner.has_value(), scanned_bounds, reported_bounds, frame_width, frame_height});
  }
};

std::mutex g_video_mutex;  // VIDEO_STATE
VideoDecoderState g_video;
std::uint64_t g_format_generation = 0;

std::mutex g_layer_mutex;  // VIDEO_LAYER
std::shared_ptr<DisplayLayer> g_layer;

std::mutex g_exposed_mutex;  // LAST_EXPOSED
std::optional<VideoContentBounds> g_last_exposed;

std::atomic<std::uint64_t> VIDEO_LATE_LAST{0};

void queue_relayout() {
  if (auto host = overlay_host()) host->relayout();
}

// ---- sync diagnostics ------------------------------------------------------------

struct SyncDiag {
  std::optional<std::uint64_t> audio_play_pts;
  std::optional<Clock::time_point> last_line;
};
std::mutex g_sync_mutex;  // SYNC_DIAG
SyncDiag g_sync;

long long round_ms(double us) { return std::llround(us / 1000.0); }

void sync_diag_try_log() {  // SYNC_DIAG held
  const auto now = Clock::now();
  if (!g_sync.last_line) {
    g_sync.last_line = now;
    return;
  }
  const auto wall = duration_cast<milliseconds>(now - *g_sync.last_line).count();
  if (wall < 5000) return;
  std::optional<std::int64_t> video_time;
  {
    std::lock_guard l(g_timebase_mutex);
    if (g_timebase) video_time = g_timebase->time_us(now);
  }
  const AudioDiag a = audio_diag();
  const std::int64_t offset =
      (g_sync.audio_play_pts && video_time) ? std::int64_t(*g_sync.audio_play_pts) - *video_time : 0;
  char vol[32], play[32], frame[96];
  std::snprintf(vol, sizeof vol, "%.2f", a.has_engine ? a.volume : -1.0);
  std::snprintf(play, sizeof play, "%.3f", a.play_seconds.value_or(-1.0));
  if (a.packets)
    std::snprintf(frame, sizeof frame, "%lluB/%llu~%lluB", (unsigned long long)(a.total_bytes / a.packets),
                  (unsigned long long)a.min_bytes, (unsigned long long)a.max_bytes);
  else
    std::snprintf(frame, sizeof frame, "-");
  const auto amin = AUDIO_AHEAD_MIN.exchange(INT64_MAX), amax = AUDIO_AHEAD_MAX.exchange(INT64_MIN);
  g_sync.last_line = now;
  log::info(kTarget, "[Tidelink macOS] 音画诊断: wall=" + std::to_string(wall) + "ms offset(play-video)=" +
                         std::to_string(offset) + "µs v_late=" + std::to_string(round_ms(double(VIDEO_LATE_LAST.load()))) +
                         "ms a_late=" + std::to_string(round_ms(double(AUDIO_LATE_LAST.load()))) +
                         "ms skip=" + std::to_string(a.skipped_late) + " buf=200ms mute=" + (a.muted ? "true" : "false") +
                         " vol=" + vol + " drop=" + std::to_string(AUDIO_DROPPED.exchange(0)) +
                         " decerr=" + std::to_string(AUDIO_DECODE_ERRORS.exchange(0)) + " play_t=" + play + "s frame=" +
                         frame + " backlog=" + std::to_string(round_ms(double(AUDIO_AHEAD_LAST.load()))) + "ms [" +
                         std::to_string(round_ms(double(amin))) + "~" + std::to_string(round_ms(double(amax))) + "ms]");
}

void sync_diag_note_video() {
  std::lock_guard l(g_sync_mutex);
  sync_diag_try_log();
}

// ---- the media thread --------------------------------------------------------------

struct DecodeJob {
  AVPacket* packet = nullptr;
  std::uint64_t pts_us = 0;
  bool idr = false;
  bool immediately = false;
  std::shared_ptr<const FormatDescription> format;
  std::shared_ptr<DisplayLayer> layer;
  std::uint64_t flush_generation = 0;
  // A key frame the full layer cannot take: decoded for the picture-area scan only.
  bool scan_only = false;
};

// Decoding is done this far ahead of a frame's due time: enough for one
// decode, short enough that a decoded picture waits less than a frame.
constexpr auto kDecodeAhead = milliseconds(12);

class MediaThread {
 public:
  MediaThread() : thread_([this] { run(); }) {}
  ~MediaThread() {
    {
      std::lock_guard l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
    for (auto& j : jobs_) av_packet_free(&j.packet);
    close_decoder();
  }
  void submit(DecodeJob job) {
    {
      std::lock_guard l(m_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
  }
  // A flushed layer wakes the thread so that its waiting job goes.
  void wake() { cv_.notify_all(); }

 private:
  void close_decoder() {
    avcodec_free_context(&ctx_);
    sws_freeContext(probe_sws_);
    probe_sws_ = nullptr;
    av_frame_free(&frame_);
  }
  bool open_decoder(const FormatDescription& f) {
    avcodec_free_context(&ctx_);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return false;
    ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(f.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (ctx_->extradata) {
      std::memcpy(ctx_->extradata, f.extradata.data(), f.extradata.size());
      ctx_->extradata_size = int(f.extradata.size());
    }
    // One thread, no frame delay: a picture leaves the decoder with its packet.
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) {
      avcodec_free_context(&ctx_);
      return false;
    }
    generation_ = f.generation;
    return true;
  }

  void run() {
    frame_ = av_frame_alloc();
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return quit_ || !jobs_.empty(); });
      if (quit_) return;
      DecodeJob& front = jobs_.front();
      if (!front.immediately && front.layer->flushed_since(front.flush_generation) == false) {
        if (auto due = front.layer->wall_time_of(front.pts_us)) {
          const auto start = *due - kDecodeAhead;
          if (Clock::now() < start) {
            const auto gen = front.flush_generation;
            auto layer = front.layer;
            cv_.wait_until(l, start, [&] { return quit_ || layer->flushed_since(gen); });
            if (quit_) return;
            continue;  // look at the queue again: the job may have been flushed
          }
        }
      }
      DecodeJob job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      decode(job);
      av_packet_free(&job.packet);
      l.lock();
    }
  }

  void decode(DecodeJob& job) {
    if (!job.scan_only) job.layer->job_done();
    if (job.layer->flushed_since(job.flush_generation)) {
      if (ctx_) avcodec_flush_buffers(ctx_);
      return;
    }
    if (!ctx_ || generation_ != job.format->generation)
      if (!open_decoder(*job.format)) {
        log::warn(kTarget, "[Tidelink macOS] H.264 解码器打开失败，丢帧");
        return;
      }
    if (avcodec_send_packet(ctx_, job.packet) < 0) return;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      if (job.idr) scan(*frame_);
      if (job.scan_only) continue;
      auto pic = std::make_shared<Picture>(frame_, job.pts_us, job.immediately, Clock::now());
      job.layer->enqueue(std::move(pic), job.flush_generation);
    }
  }

  // The rotation probe: the key frame as BGRA, scanned for the lit area.
  void scan(const AVFrame& f) {
    probe_sws_ = sws_getCachedContext(probe_sws_, f.width, f.height, AVPixelFormat(f.format), f.width, f.height,
                                      AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (!probe_sws_) return;
    const int stride = f.width * 4;
    probe_pixels_.resize(std::size_t(stride) * f.height);
    std::uint8_t* dst[4] = {probe_pixels_.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {stride, 0, 0, 0};
    sws_scale(probe_sws_, f.data, f.linesize, 0, f.height, dst, dst_stride);
    const auto detected = detect_video_content_bounds(f.width, f.height, stride, probe_pixels_.data(),
                                                      probe_pixels_.size());
    if (!detected) return;
    bool changed = false;
    {
      std::lock_guard l(g_video_mutex);
      if (!g_video.idr_scanner) return;
      const auto adopted = g_video.idr_scanner->latch.observe(detected);
      if (adopted && adopted != g_video.scanned_bounds) {
        g_video.scanned_bounds = adopted;
        changed = true;
        log::info(kTarget, "[Tidelink macOS] 转屏探测：原始扫描 " + debug_text(*detected) + " → 采用有效区 " +
                               debug_text(*adopted));
      }
    }
    if (changed) queue_relayout();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<DecodeJob> jobs_;
  bool quit_ = false;
  AVCodecContext* ctx_ = nullptr;
  std::uint64_t generation_ = 0;
  AVFrame* frame_ = nullptr;
  SwsContext* probe_sws_ = nullptr;
  std::vector<std::uint8_t> probe_pixels_;
  std::thread thread_;  // last: starts once everything above exists
};

MediaThread& media_thread() {
  static MediaThread t;
  return t;
}

}  // namespace

void sync_diag_note_audio(std::uint64_t pts_us) {
  std::lock_guard l(g_sync_mutex);
  g_sync.audio_play_pts = pts_us;
  sync_diag_try_log();
}

void sync_diag_clear() {
  std::lock_guard l(g_sync_mutex);
  g_sync = {};
}

void push_video(std::vector<std::uint8_t> data, std::uint64_t pts) {
  const auto units = split_nal_units(data);
  if (units.empty()) return;
  bool slice = false, idr = false;
  std::shared_ptr<const FormatDescription> format;
  {
    std::lock_guard l(g_video_mutex);
    auto& v = g_video;
    bool changed = false;
    for (auto u : units) {
      const int type = u[0] & 0x1F;
      if (type == 1) slice = true;
      if (type == 5) slice = idr = true;
      if (type == 7 || type == 8) {
        auto& stored = type == 7 ? v.sps : v.pps;
        if (stored.size() != u.size() || !std::equal(u.begin(), u.end(), stored.begin())) {
          stored.assign(u.begin(), u.end());
          changed = true;
        }
      }
    }
    if (changed) v.format_description.reset();
    if (!slice) return;
    if (!v.format_description) {
      if (v.sps.empty() || v.pps.empty()) {
        if (!v.parameter_sets_warned) {
          v.parameter_sets_warned = true;
          log::warn(kTarget, "[Tidelink macOS] 收到视频切片但参数集未到齐，丢弃等 SPS/PPS");
        }
        ++v.dropped_since_enqueue;
        return;
      }
      auto f = std::make_shared<FormatDescription>();
      static constexpr std::uint8_t sc[4] = {0, 0, 0, 1};
      f->extradata.insert(f->extradata.end(), sc, sc + 4);
      f->extradata.insert(f->extradata.end(), v.sps.begin(), v.sps.end());
      f->extradata.insert(f->extradata.end(), sc, sc + 4);
      f->extradata.insert(f->extradata.end(), v.pps.begin(), v.pps.end());
      auto size = parse_picture_size(f->extradata, data);
      if (!size) {
        log::warn(kTarget, "[Tidelink macOS] 建立格式描述失败：" + size.error());
        ++v.dropped_since_enqueue;
        return;
      }
      f->width = size->first;
      f->height = size->second;
      f->generation = ++g_format_generation;
      v.frame_width = f->width;
      v.frame_height = f->height;
      log::info(kTarget, "[Tidelink macOS] H.264 格式描述已建立（SPS " + std::to_string(v.sps.size()) + "B / PPS " +
                             std::to_string(v.pps.size()) + "B，画布 " + std::to_string(f->width) + "x" +
                             std::to_string(f->height) + "）");
      log::info(kTarget, "[Tidelink macOS] 转屏探测：IDR 扫描器已建立（画布 " + std::to_string(f->width) + "x" +
                             std::to_string(f->height) + "）");
      v.idr_scanner = RotationProbe{};
      v.format_description = f;
    }
    format = v.format_description;
  }

  std::shared_ptr<DisplayLayer> layer;
  {
    std::lock_guard l(g_layer_mutex);
    layer = g_layer;
  }
  if (!layer) {
    log::warn(kTarget, "[Tidelink macOS] 视频图层未就绪，丢帧");
    return;
  }

  Anchor anchor = timeline_anchor(pts);
  const auto now = Clock::now();
  auto due = due_time(anchor, pts);
  std::int64_t lead = std::max<std::int64_t>(us_between(now, due), 0);
  // A key frame still beyond the ceiling while one is awaited: the phone's
  // timestamps stay ahead of the anchor, which was taken from a frame that
  // came late (the receiver stalled as the stream began, and the frames after
  // the stall all run ahead by it). Waiting on would drop every frame of a
  // stream that does not end; this key frame takes the live edge instead.
  if (idr && std::uint64_t(lead) > kLeadCeilingUs) {
    bool awaiting = false;
    {
      std::lock_guard l(g_video_mutex);
      awaiting = g_video.awaiting_keyframe;
    }
    if (awaiting) {
      {
        std::lock_guard l(g_timeline_mutex);
        g_anchor = Anchor{now, pts};
        anchor = *g_anchor;
      }
      {
        std::lock_guard l(g_timebase_mutex);
        g_timebase.reset();  // made again below for this frame
      }
      due = due_time(anchor, pts);
      log::info(kTarget, "[Tidelink macOS] 关键帧仍超前 " + std::to_string(lead / 1000) + "ms，视频时间轴重新锚定");
      lead = std::max<std::int64_t>(us_between(now, due), 0);
    }
  }
  const std::int64_t late = std::max<std::int64_t>(us_between(due, now), 0);
  bool timed = false;
  {
    std::lock_guard l(g_timebase_mutex);
    if (g_timebase) {
      timed = true;
    } else {
      // The clock goes to the layer of the latest play: one that began after the
      // read above has made a new layer, which would otherwise never get a clock.
      {
        std::lock_guard ll(g_layer_mutex);
        if (g_layer) layer = g_layer;
      }
      g_timebase = std::make_shared<VideoTimebase>(VideoTimebase{now, std::int64_t(pts) - lead});
      layer->set_control_timebase(g_timebase);
      timed = true;
      log::info(kTarget, "[Tidelink macOS] 视频时间轴已建立：首帧 pts=" + std::to_string(pts) + "µs，提前 " +
                             std::to_string(std::llround(double(lead) / 1000.0)) + "ms 排期（统一缓冲 200ms）");
    }
  }
  VIDEO_LATE_LAST.store(std::uint64_t(late));
  bool flush = false;
  {
    std::lock_guard l(g_video_mutex);
    auto& v = g_video;
    if (std::uint64_t(lead) > kLeadCeilingUs) {
      ++v.dropped_since_enqueue;
      if (!v.awaiting_keyframe) {
        v.awaiting_keyframe = true;
        flush = true;
        log::warn(kTarget, "[Tidelink macOS] 视频超前 " + std::to_string(lead / 1000) +
                               "ms 超过上限，清空图层队列并跳到下一个关键帧");
      }
    } else if (v.awaiting_keyframe) {
      if (idr) {
        v.awaiting_keyframe = false;
        log::info(kTarget, "[Tidelink macOS] 收到关键帧，视频恢复入队（已回到直播沿）");
      } else {
        ++v.dropped_since_enqueue;
        return;
      }
    }
    if (flush) {
      layer->flush();
      media_thread().wake();
      return;
    }
    if (std::uint64_t(lead) > kLeadCeilingUs) return;
  }

  // The sample: the access unit once more, in a buffer the decoder may read past.
  AVPacket* packet = av_packet_alloc();
  if (!packet || av_new_packet(packet, int(data.size())) < 0) {
    av_packet_free(&packet);
    log::warn(kTarget, "[Tidelink macOS] 视频包分配失败，丢帧");
    return;
  }
  std::memcpy(packet->data, data.data(), data.size());
  packet->pts = std::int64_t(pts);
  if (idr) packet->flags |= AV_PKT_FLAG_KEY;

  if (layer->ready_for_more()) {
    DecodeJob job{packet, pts, idr, !timed, format, layer, layer->flush_generation()};
    layer->job_queued();
    media_thread().submit(std::move(job));
    sync_diag_note_video();
    std::lock_guard l(g_video_mutex);
    ++g_video.enqueued_frames;
    g_video.dropped_since_enqueue = 0;
  } else {
    // The picture is dropped, but a key frame is still scanned for the lit area.
    if (idr) {
      DecodeJob job{packet, pts, idr, true, format, layer, layer->flush_generation()};
      job.scan_only = true;
      media_thread().submit(std::move(job));
    } else {
      av_packet_free(&packet);
    }
    std::lock_guard l(g_video_mutex);
    if (++g_video.dropped_since_enqueue >= 150) {
      log::warn(kTarget, "[Tidelink macOS] 图层积压，近 " + std::to_string(g_video.dropped_since_enqueue) +
                             " 帧被丢弃（已投递 " + std::to_string(g_video.enqueued_frames) + " 帧）");
      g_video.dropped_since_enqueue = 0;
    }
  }
}

void video_play() {
  sync_diag_clear();
  {
    std::lock_guard l(g_video_mutex);
    g_video.awaiting_keyframe = false;
    g_video.dropped_since_enqueue = 0;
    if (g_video.idr_scanner) g_video.idr_scanner->latch = BoundsLatch{};
  }
  auto layer = std::make_shared<DisplayLayer>();
  {
    std::lock_guard l(g_layer_mutex);
    g_layer = layer;
  }
  {
    // A frame pushed since the timelines were reset gave its clock to the old layer.
    std::lock_guard l(g_timebase_mutex);
    g_timebase.reset();
  }
  if (auto host = overlay_host()) host->attach_layer(layer);
}

void video_stop() {
  {
    std::lock_guard l(g_layer_mutex);
    if (g_layer) g_layer->flush_and_remove_image();
  }
  media_thread().wake();
  std::lock_guard l(g_video_mutex);
  g_video.awaiting_keyframe = false;
}

std::optional<VideoContentBounds> current_content_bounds() {
  std::lock_guard l(g_video_mutex);
  return g_video.current_content_bounds();
}

std::optional<VideoContentBounds> exposed_content_bounds() {
  auto b = current_content_bounds();
  std::lock_guard l(g_exposed_mutex);
  if (b != g_last_exposed) {
    g_last_exposed = b;
    log::info(kTarget, "[Tidelink macOS] 对外画面有效区（前端轮询取值）：" + debug_text(b));
  }
  return b;
}

void set_reported_content_bounds(std::optional<VideoContentBounds> b) {
  log::info(kTarget, "[Tidelink macOS] 手机上报画面有效区（display_info）：" + debug_text(b));
  {
    std::lock_guard l(g_video_mutex);
    g_video.reported_bounds = b;
  }
  queue_relayout();
}

void relayout_video_layer() { queue_relayout(); }

}  // namespace receiver::media::macos

namespace receiver::media::macos {
std::shared_ptr<DisplayLayer> current_display_layer() {
  std::lock_guard l(g_layer_mutex);
  return g_layer;
}
}  // namespace receiver::media::macos
