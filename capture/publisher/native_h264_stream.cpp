// The stream on Linux: the display's area of the X screen grabbed through
// shared memory with the pointer drawn in, converted with swscale and encoded
// by libx264 through libavcodec, which stands in for the system's hardware
// session. The encoder keeps its SPS and PPS out of band (global header), as
// the access units expect, and runs with zero latency, so every picture comes
// out of the call that encodes it.
#include "capture/publisher/native_h264_stream.hpp"

#include "capture/macos.hpp"
#include "capture/publisher/stream_worker.hpp"
#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "platform/x11_grabber.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <limits>
#include <mutex>

namespace publisher::native_h264_stream {
namespace {

using common::debug_flag;

constexpr std::string_view kStreamTarget = "quorvane_desktop::publisher::native_h264_stream::macos_stream";
constexpr auto kReadyLimit = std::chrono::milliseconds(2200);
constexpr auto kPollSlice = std::chrono::milliseconds(30);
constexpr std::int32_t kNoStatus = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t kI32Max = std::uint32_t(std::numeric_limits<std::int32_t>::max());
// The speed/quality trade of x264, the one of the ffmpeg-encoded start
// modes; the benchmark compares against ffmpeg with the same one.
constexpr const char* kPreset = "ultrafast";

using Readiness = std::expected<NativeH264StreamReadyReport, std::string>;


// What the capture loop and the encoder's output share.
struct EncodeOutputState {
  NativeH264StreamReadyReport ready_template;
  common::ChannelSender<NativeEncodedFrame> frame_sender;
  common::ChannelSender<Readiness> ready_sender;
  std::shared_ptr<StreamShared> shared;
  std::atomic<std::uint64_t> next_sequence{0};
  std::mutex last_error_lock;
  std::optional<std::string> last_error;
  std::atomic<std::int32_t> last_status{kNoStatus};
  std::atomic<bool> ready_sent{false};

  // Records the first failure; before readiness it is what the start returns.
  void fail_without_stopping(std::int32_t code, const std::string& text) {
    last_status = code;
    {
      std::lock_guard lock(last_error_lock);
      if (!last_error) last_error = text;
    }
    if (!ready_sent.exchange(true)) (void)ready_sender.try_send(std::unexpected(text));
  }
  void fail(std::int32_t code, const std::string& text) {
    fail_without_stopping(code, text);
    shared->stop = true;
  }
};

// One setting as the report writes it: "Name=value", refused ones with the
// library's status.
void record(EncoderPropertyReport& r, const std::string& entry, int status) {
  if (status == 0)
    r.applied.push_back(entry);
  else
    r.rejected.push_back(entry + "@OSStatus" + std::to_string(status));
}

std::int32_t i32_or(std::uint32_t v, std::int32_t fallback) { return v > kI32Max ? fallback : std::int32_t(v); }

struct Numbers {
  std::uint32_t width, height, fps, bitrate_kbps;
};

// The libavcodec encoder with its converter and buffers.
class X264Session {
 public:
  ~X264Session() {
    sws_freeContext(sws_);
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }

  // Allocation of the encoder; the status when it is missing.
  int create(std::uint32_t width, std::uint32_t height) {
    // x264 reports every session's statistics at the library's default
    // level; only warnings and errors belong in our output.
    static std::once_flag quiet;
    std::call_once(quiet, [] {
      if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_WARNING);
    });
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return AVERROR_ENCODER_NOT_FOUND;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return AVERROR(ENOMEM);
    // 4:2:0 wants even sizes: an odd request is encoded one pixel larger.
    ctx_->width = int((width + 1) & ~1u);
    ctx_->height = int((height + 1) & ~1u);
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // SPS and PPS out of band
    ctx_->thread_count = 0;
    (void)av_opt_set(ctx_->priv_data, "preset", kPreset, 0);
    return 0;
  }

  EncoderPropertyReport configure(std::uint32_t fps, std::uint32_t bitrate_kbps) {
    EncoderPropertyReport r = macos_stream::planned_properties(fps, bitrate_kbps);
    r.applied.clear();
    r.rejected.clear();
    record(r, "ProfileLevel=H264_Baseline_AutoLevel", av_opt_set(ctx_->priv_data, "profile", "baseline", 0));
    // Real time: no look-ahead, no frame threads, each picture out at once.
    record(r, "RealTime=true", av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0));
    ctx_->max_b_frames = 0;
    record(r, "AllowFrameReordering=false", 0);
    const std::int32_t rate = i32_or(fps, 25);
    ctx_->framerate = AVRational{rate, 1};
    ctx_->time_base = AVRational{1, rate};
    record(r, "ExpectedFrameRate=" + std::to_string(rate), 0);
    const std::int32_t bps = i32_or(r.bitrate_bps, 6000000);
    ctx_->bit_rate = bps;
    record(r, "AverageBitRate=" + std::to_string(bps), 0);
    const std::int32_t gop = i32_or(r.keyframe_interval, 25);
    ctx_->gop_size = gop;
    record(r, "MaxKeyFrameInterval=" + std::to_string(gop), 0);
    return r;
  }

  int prepare() {
    if (int rc = avcodec_open2(ctx_, nullptr, nullptr); rc < 0) return rc;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return AVERROR(ENOMEM);
    frame_->format = ctx_->pix_fmt;
    frame_->width = ctx_->width;
    frame_->height = ctx_->height;
    if (int rc = av_frame_get_buffer(frame_, 0); rc < 0) return rc;
    // The out-of-band parameter sets, as the access units carry them.
    for (auto& unit : h264::split_annex_b(ctx_->extradata, std::size_t(ctx_->extradata_size))) {
      const std::uint8_t type = unit[0] & 0x1F;
      if (type == 7 || type == 8) parameter_sets_.push_back(std::move(unit));
    }
    return 0;
  }

  // Converts one BGRX picture into the encoder's frame and submits it.
  int encode(const std::uint8_t* bgrx, std::uint32_t w, std::uint32_t h, std::uint64_t capture_ns) {
    if (!sws_ || sws_w_ != w || sws_h_ != h) {
      sws_freeContext(sws_);
      sws_ = sws_getContext(int(w), int(h), AV_PIX_FMT_BGR0, ctx_->width, ctx_->height, AV_PIX_FMT_YUV420P,
                            SWS_BILINEAR, nullptr, nullptr, nullptr);
      sws_w_ = w;
      sws_h_ = h;
      if (!sws_) return AVERROR(EINVAL);
    }
    if (int rc = av_frame_make_writable(frame_); rc < 0) return rc;
    const std::uint8_t* src[1] = {bgrx};
    const int stride[1] = {int(w * 4)};
    sws_scale(sws_, src, stride, 0, int(h), frame_->data, frame_->linesize);
    frame_->pts = next_pts_;
    capture_ns_[std::size_t(next_pts_) % capture_ns_.size()] = capture_ns;
    ++next_pts_;
    return avcodec_send_frame(ctx_, frame_);
  }

  int flush() { return avcodec_send_frame(ctx_, nullptr); }

  // The next encoded packet as a compressed sample; EAGAIN or EOF when none.
  int receive(h264::EncodedSample& sample, std::optional<std::uint64_t>& pts_ns) {
    const int rc = avcodec_receive_packet(ctx_, packet_);
    if (rc < 0) return rc;
    h264::EncodedSample::FormatDescription format;
    format.media_subtype = h264::kAvc1;
    format.nal_unit_header_length = 4;
    for (const auto& ps : parameter_sets_) format.parameter_sets.push_back({0, ps});
    sample.format = std::move(format);
    sample.data = h264::EncodedSample::DataBuffer{h264::annex_b_to_avcc(packet_->data, std::size_t(packet_->size)), false};
    pts_ns.reset();
    if (packet_->pts != AV_NOPTS_VALUE && packet_->pts >= 0 && packet_->pts < next_pts_ &&
        next_pts_ - packet_->pts <= std::int64_t(capture_ns_.size()))
      pts_ns = capture_ns_[std::size_t(packet_->pts) % capture_ns_.size()];
    av_packet_unref(packet_);
    return 0;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::uint32_t sws_w_ = 0, sws_h_ = 0;
  std::int64_t next_pts_ = 0;
  std::array<std::uint64_t, 64> capture_ns_{};  // by pts: the grab time of pictures in flight
  std::vector<std::vector<std::uint8_t>> parameter_sets_;
};

std::string av_text(int status) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, buf, sizeof buf);
  return buf;
}

// The encoder's output for one packet: numbered and offered to the consumer.
void on_encoded(EncodeOutputState& st, const h264::EncodedSample& sample, std::optional<std::uint64_t> pts_ns) {
  auto unit = h264::extract_h264_access_unit(sample);
  if (!unit) return st.fail(-2, "Failed to extract H264 access unit: " + unit.error());
  const bool key = unit->is_keyframe();
  const std::uint64_t sequence = st.next_sequence.fetch_add(1);
  auto sent = st.frame_sender.try_send(NativeEncodedFrame{pts_ns, std::move(*unit), sequence});
  if (sent) {
    if (key && !st.ready_sent.exchange(true)) {
      auto report = st.ready_template.clone();
      report.first_keyframe_seq = sequence;
      report.dropped_before_ready = std::size_t(st.shared->dropped_frames.load());
      (void)st.ready_sender.try_send(std::move(report));
    }
  } else if (sent.error() == common::SendError::Full) {
    st.shared->dropped_frames.fetch_add(1);
  } else {
    st.fail(-3, "Native H264 stream consumer disconnected before receiving frames");
  }
}

// Every packet the encoder has ready; false once the stream failed.
bool drain(EncodeOutputState& st, X264Session& session) {
  for (;;) {
    h264::EncodedSample sample;
    std::optional<std::uint64_t> pts;
    const int rc = session.receive(sample, pts);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return st.last_status == kNoStatus;
    if (rc < 0) {
      st.fail(rc, "VideoToolbox callback returned OSStatus " + std::to_string(rc));
      return false;
    }
    on_encoded(st, sample, pts);
    if (st.last_status != kNoStatus) return false;
  }
}

std::uint64_t now_ns() {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

struct ThreadArgs {
  common::ChannelSender<NativeEncodedFrame> frame_sender;
  common::ChannelSender<Readiness> ready_sender;
  capture::macos::NativeDisplayTarget target;
  Numbers n;
  std::shared_ptr<StreamShared> shared;
};

void run_stream(ThreadArgs a, platform::screen_capture::ScreenCapture& screens) {
  auto content = screens.shareable_content();
  if (!content) {
    (void)a.ready_sender.try_send(
        std::unexpected("ScreenCaptureKit unavailable for native H264 stream: " + content.error()));
    return;
  }
  const platform::screen_capture::Display* display = nullptr;
  for (const auto& d : content->displays)
    if (d.display_id == a.target.display_id) display = &d;
  if (!display) {
    (void)a.ready_sender.try_send(std::unexpected("Resolved ScreenCaptureKit display " +
                                                  std::to_string(a.target.display_id) +
                                                  " is no longer available for native H264 stream"));
    return;
  }
  const platform::x11_grabber::Area area{std::int32_t(display->frame.x), std::int32_t(display->frame.y),
                                         std::uint32_t(std::max(0.0, display->frame.width)),
                                         std::uint32_t(std::max(0.0, display->frame.height))};

  auto st = std::make_unique<EncodeOutputState>();
  auto& t = st->ready_template;
  t.source_id = a.target.source_id;
  t.source_name = a.target.source_name;
  t.strategy = a.target.strategy;
  t.monitor_index = a.target.monitor_index;
  t.display_id = a.target.display_id;
  t.width = a.n.width;
  t.height = a.n.height;
  t.fps = a.n.fps;
  t.bitrate_kbps = a.n.bitrate_kbps;
  t.keyint = a.n.fps;
  st->frame_sender = std::move(a.frame_sender);
  st->ready_sender = std::move(a.ready_sender);
  st->shared = a.shared;

  X264Session session;
  const std::uint32_t enc_w = a.n.width > kI32Max ? 1920 : a.n.width;
  const std::uint32_t enc_h = a.n.height > kI32Max ? 1080 : a.n.height;
  if (int rc = session.create(enc_w, enc_h); rc != 0)
    return st->fail_without_stopping(rc, "VTCompressionSessionCreate failed with OSStatus " + std::to_string(rc));
  const auto report = session.configure(a.n.fps, a.n.bitrate_kbps);
  if (int rc = session.prepare(); rc != 0) {
    common::logging::info(kStreamTarget, "[Native H264 Publish] encoder refused to open: " + av_text(rc));
    return st->fail_without_stopping(
        rc, "VTCompressionSessionPrepareToEncodeFrames failed with OSStatus " + std::to_string(rc));
  }
  t.session_created = true;
  t.session_prepared = true;
  t.keyint = report.keyframe_interval;
  t.realtime = report.realtime;
  t.frame_reordering = report.frame_reordering;
  t.profile = report.profile;
  t.properties = report.summary();

  // The first picture at once: the encoder answers it with a key frame, so a
  // still screen is ready as fast as a moving one.
  auto grabber = platform::x11_grabber::Grabber::open(area, true);
  std::expected<const std::uint8_t*, std::string> shot =
      grabber ? (*grabber)->grab() : std::expected<const std::uint8_t*, std::string>(std::unexpected(grabber.error()));
  if (shot) {
    common::logging::info(kStreamTarget,
                          "[Native H264 Bootstrap] Captured screenshot sample for initial static-frame bootstrap");
    if (int rc = session.encode(*shot, (*grabber)->width(), (*grabber)->height(), now_ns()); rc != 0) {
      const std::string failed =
          "VTCompressionSessionEncodeFrame failed for bootstrap screenshot with OSStatus " + std::to_string(rc);
      common::logging::info(kStreamTarget, "[Native H264 Bootstrap ERROR] " + failed);
      return st->fail_without_stopping(-5, failed);
    }
    // Its output went through the usual path, which reports its own failure.
    if (!drain(*st, session)) return;
    common::logging::info(kStreamTarget,
                          "[Native H264 Bootstrap] Submitted screenshot bootstrap frame and forced encoder flush");
  } else {
    common::logging::info(kStreamTarget,
                          "[Native H264 Bootstrap] Failed to capture screenshot bootstrap sample: " + shot.error());
  }
  if (!grabber) {
    st->fail(-4, "Failed to start ScreenCaptureKit native H264 stream: " + grabber.error());
  } else {
    auto& g = **grabber;
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::int64_t(i32_or(a.n.fps, 25)));
    auto next = std::chrono::steady_clock::now() + interval;
    while (!a.shared->stop && st->last_status == kNoStatus) {
      const auto now = std::chrono::steady_clock::now();
      if (now < next) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(next - now, kPollSlice));
        continue;
      }
      next += interval;
      if (next < now) next = now + interval;  // late: skip what was due, never burst
      auto pixels = g.grab();
      if (!pixels) {
        st->fail(-4, "Failed to capture ScreenCaptureKit native H264 frame: " + pixels.error());
        break;
      }
      if (int rc = session.encode(*pixels, g.width(), g.height(), now_ns()); rc != 0) {
        st->fail(rc, "VTCompressionSessionEncodeFrame failed with OSStatus " + std::to_string(rc));
        break;
      }
      (void)drain(*st, session);
    }
  }
  // Whatever the encoder still holds goes out before the queue closes.
  if (session.flush() == 0) (void)drain(*st, session);
}

}  // namespace

std::string EncoderPropertyReport::summary() const {
  std::string s = "profile=" + profile + " bitrate_bps=" + std::to_string(bitrate_bps) +
                  " keyframe_interval=" + std::to_string(keyframe_interval) + " realtime=" + debug_flag(realtime) +
                  " frame_reordering=" + debug_flag(frame_reordering);
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
    return out;
  };
  if (!applied.empty()) s += " applied=" + join(applied);
  if (!rejected.empty()) s += " rejected=" + join(rejected);
  return s;
}

NativeH264StreamHandle::NativeH264StreamHandle(NativeH264StreamReadyReport report, std::shared_ptr<StreamShared> shared,
                                               std::thread worker, common::ChannelReceiver<NativeEncodedFrame> receiver)
    : ready_report_(std::move(report)), shared_(std::move(shared)), worker_(std::move(worker)),
      receiver_(std::move(receiver)) {}

NativeH264StreamHandle::~NativeH264StreamHandle() {
  if (shared_) (void)shutdown();
}

std::expected<void, std::string> NativeH264StreamHandle::shutdown() {
  if (!shared_) return {};
  shared_->stop = true;
  if (worker_) {
    std::thread worker = std::move(*worker_);
    worker_.reset();
    if (worker.joinable()) worker.join();
    if (shared_->worker_panicked) return std::unexpected(std::string("Native H264 stream thread panicked"));
  }
  return {};
}

namespace macos_stream {

EncoderPropertyReport planned_properties(std::uint32_t fps, std::uint32_t bitrate_kbps) {
  EncoderPropertyReport r;
  const std::uint64_t bps = std::uint64_t(bitrate_kbps) * 1000;
  r.bitrate_bps = bps > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                  : std::uint32_t(bps);
  if (r.bitrate_bps == 0) r.bitrate_bps = 1;
  r.keyframe_interval = fps == 0 ? 1 : fps;
  const std::int32_t rate = i32_or(r.keyframe_interval, 25);
  r.applied = {"ProfileLevel=H264_Baseline_AutoLevel",
               "RealTime=true",
               "AllowFrameReordering=false",
               "ExpectedFrameRate=" + std::to_string(rate),
               "AverageBitRate=" + std::to_string(i32_or(r.bitrate_bps, 6000000)),
               "MaxKeyFrameInterval=" + std::to_string(rate)};
  return r;
}

std::expected<NativeH264StreamHandle, std::string> start_native_h264_stream(
    NativeH264StreamRequest request, platform::screen_capture::ScreenCapture& screens) {
  auto target = capture::macos::resolve_native_display_target(request.source_id, request.monitor_index, screens);
  if (!target) return std::unexpected(target.error());
  const Numbers n{std::max<std::uint32_t>(request.width, 1), std::max<std::uint32_t>(request.height, 1),
                  std::max<std::uint32_t>(request.fps, 1), std::max<std::uint32_t>(request.bitrate_kbps, 1)};

  auto [frame_tx, frame_rx] = common::make_bounded_channel<NativeEncodedFrame>(kQueueCapacity);
  auto [ready_tx, ready_rx] = common::make_bounded_channel<Readiness>(1);
  auto shared = std::make_shared<StreamShared>();
  ThreadArgs args{std::move(frame_tx), std::move(ready_tx), std::move(*target), n, shared};
  auto started = stream_worker::start(
      std::move(ready_rx), shared, [args = std::move(args), &screens]() mutable { run_stream(std::move(args), screens); },
      kReadyLimit,
      {"Failed to spawn native H264 stream thread", "Native H264 stream did not deliver the first keyframe",
       "Native H264 stream thread exited before reporting readiness", "h264-stream"});
  if (!started) return std::unexpected(std::move(started.error()));
  return NativeH264StreamHandle(std::move(started->report), shared, std::move(started->worker), std::move(frame_rx));
}

}  // namespace macos_stream
}  // namespace publisher::native_h264_stream
