#include "rtsp/native_rtsp_publisher.hpp"

#include "capture/macos.hpp"
#include "common/bounded_channel.hpp"
#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "host/host.hpp"
#include "rtsp/log_forwarder.hpp"
#include "rtsp/rtsp_publish_session.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace publisher::native_rtsp_publisher {

using common::debug_flag;

namespace lr = publisher::legacy_rtsp;
namespace nh = publisher::native_h264_stream;
namespace na = publisher::native_system_audio_stream;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void emit_runtime_log(host::Host& app, std::string_view line) {
  const std::string text(line);
  common::logging::info(kLogTarget, text);
  lr::record_rtsp_log(app, text);
  try {
    app.emit(lr::kFfmpegLogEvent, nlohmann::json(text));
  } catch (...) {
  }
}

void emit_sender_state(host::Host& app, lr::RtspSenderStateEvent event) { lr::emit_rtsp_sender_state(app, std::move(event)); }
void emit_runtime_stats(host::Host& app, lr::RtspRuntimeStatsEvent event) {
  lr::emit_rtsp_runtime_stats(app, std::move(event));
}

CaptureStarters native_capture_starters() {
  return {[](nh::NativeH264StreamRequest r) { return nh::start_native_h264_stream(std::move(r)); },
          [](na::NativeSystemAudioStreamRequest r) { return na::start_native_system_audio_stream(std::move(r)); }};
}

NativeRtspPublishHandle::NativeRtspPublishHandle(nh::NativeH264StreamReadyReport report,
                                                 std::shared_ptr<std::atomic<bool>> stop_flag,
                                                 std::shared_ptr<std::atomic<bool>> panicked, std::thread thread,
                                                 std::shared_ptr<std::atomic<bool>> finished)
    : video_ready_report_(std::move(report)),
      stop_flag_(std::move(stop_flag)),
      panicked_(std::move(panicked)),
      finished_(std::move(finished)),
      join_handle_(std::move(thread)) {}

NativeRtspPublishHandle::~NativeRtspPublishHandle() { (void)shutdown(); }

NativeRtspPublishHandle::NativeRtspPublishHandle(NativeRtspPublishHandle&& o) noexcept
    : video_ready_report_(std::move(o.video_ready_report_)),
      stop_flag_(std::move(o.stop_flag_)),
      panicked_(std::move(o.panicked_)),
      finished_(std::move(o.finished_)),
      join_handle_(std::exchange(o.join_handle_, std::nullopt)) {}

std::expected<void, std::string> NativeRtspPublishHandle::shutdown() {
  if (!join_handle_) return {};
  stop_flag_->store(true);
  if (join_handle_->joinable()) join_handle_->join();
  join_handle_.reset();
  if (panicked_ && panicked_->load()) return std::unexpected(std::string("Native RTSP publish thread panicked"));
  return {};
}

namespace {

using common::debug_text;

using StartupResult = std::expected<void, std::string>;

struct ThreadContext {
  std::optional<nh::NativeH264StreamHandle> video;
  std::optional<na::NativeSystemAudioStreamHandle> audio;
  host::Host* app = nullptr;
  common::ChannelSender<StartupResult> startup;
  std::string publish_url;
  std::optional<RtspAudioTrackConfig> audio_config;
  Clock::time_point started;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint64_t session_id = 0;
  std::uint32_t width = 0, height = 0, fps = 0;
  bool audio_enabled = false;
};

std::string first_bytes(const std::vector<std::uint8_t>& d) {
  return hex_encode_upper(ByteSpan(d).first(std::min<std::size_t>(8, d.size())));
}

class PublisherThread {
 public:
  explicit PublisherThread(ThreadContext c) : c_(std::move(c)), app_(*c_.app) {}

  void run() {
    auto r = startup_and_loop();
    if (r) {
      end_normally();
    } else {
      end_with_failure(r.error());
    }
  }

 private:
  // Returns when the stop flag is seen (success) or on the first fatal error.
  std::expected<void, std::string> startup_and_loop() {
    auto connected = RtspTcpPublisher::connect(c_.publish_url, c_.fps, c_.audio_config);
    if (!connected) return std::unexpected(connected.error());
    session_.emplace(std::move(*connected));

    auto first = c_.video->recv_timeout(milliseconds(800));
    if (!first)
      return std::unexpected(std::string(first.error() == common::RecvError::Disconnected
                                             ? "Native H264 stream channel disconnected"
                                             : "Native RTSP publisher did not receive the first encoded frame in time"));
    std::optional<na::NativeEncodedAudioPacket> first_audio;
    if (c_.audio) {
      auto a = c_.audio->recv_timeout(milliseconds(200));
      if (!a) return std::unexpected(a.error());
      if (!*a)
        return std::unexpected(std::string("Native RTSP publisher did not receive the first encoded audio packet in time"));
      first_audio = std::move(**a);
    }
    std::optional<std::uint64_t> origin = first->pts_ns;
    if (first_audio && first_audio->pts_ns) origin = origin ? std::min(*origin, *first_audio->pts_ns) : first_audio->pts_ns;
    session_->media_time_origin = origin;

    emit_runtime_log(app_, "[Native RTSP Publish] Beginning RTSP ANNOUNCE/SETUP/RECORD handshake");
    state("handshaking", "Native RTSP publisher 正在执行 ANNOUNCE/SETUP/RECORD", std::nullopt, true);
    if (auto r = session_->announce_and_record(first->access_unit, app_); !r) return r;
    if (auto r = session_->send_video_access_unit(first->access_unit, first->pts_ns); !r) return r;
    bool first_audio_sent = false;
    if (first_audio) {
      if (first_audio->payload.size() < 12) {
        emit_runtime_log(app_, fmt::format("[Native RTSP Publish] skipped startup AAC access unit: seq={} bytes={} pts_ns={}",
                                           first_audio->sequence, first_audio->payload.size(),
                                           debug_text(first_audio->pts_ns)));
      } else {
        if (auto r = session_->send_audio_packet(*first_audio); !r) return r;
        first_audio_sent = true;
        audio_packets_ = 1;
        audio_bytes_ = first_audio->payload.size();
      }
    }
    if (auto r = session_->maybe_send_sender_reports(); !r) return r;
    (void)c_.startup.try_send(StartupResult{});
    c_.startup.reset();
    startup_sent_ = true;
    latency_ms_ = elapsed_ms();

    const std::size_t first_bytes_count = first->access_unit.annex_b_with_parameter_sets().size();
    {
      auto e = stats_base("streaming");
      e.video_fps = double(c_.fps);
      e.video_bitrate_kbps = double(first_bytes_count) * 8 / 1000;
      if (c_.audio_enabled) {
        e.audio_packet_rate = double(audio_packets_);
        e.audio_bitrate_kbps = double(audio_bytes_) * 8 / 1000;
      }
      e.total_bitrate_kbps = double(first_bytes_count + audio_bytes_) * 8 / 1000;
      e.startup_latency_ms = latency_ms_;
      emit_runtime_stats(app_, std::move(e));
    }
    state("streaming", "Native RTSP publisher 已完成握手并开始稳定发送", std::nullopt, false);
    emit_runtime_log(app_, "[Native RTSP Publish] First encoded H264 access unit pushed directly into ZLMediaKit RTSP session");
    emit_runtime_log(app_, fmt::format("[Native RTSP Publish] forwarded video_samples=1 video_bytes={} last_seq={} "
                                       "keyframe={} pts_ns={}",
                                       first_bytes_count, first->sequence, debug_flag(first->access_unit.is_keyframe()),
                                       debug_text(first->pts_ns)));
    if (first_audio_sent)
      emit_runtime_log(app_, fmt::format("[Native RTSP Publish] forwarded audio_packets=1 audio_bytes={} "
                                         "last_audio_seq={} sample_count={} pts_ns={} first_bytes={}",
                                         first_audio->payload.size(), first_audio->sequence, first_audio->sample_count,
                                         debug_text(first_audio->pts_ns), first_bytes(first_audio->payload)));
    if (first->access_unit.is_keyframe()) cached_keyframe_ = first->access_unit.clone();
    video_samples_ = 1;
    video_bytes_ = first_bytes_count;
    window_ = {Clock::now(), 1, first_bytes_count, audio_packets_, audio_bytes_};
    last_packet_ = Clock::now();

    return loop();
  }

  enum class AudioOutcome { None, Skipped, Sent };
  static constexpr std::size_t kAudioPerPass = 64;

  std::expected<AudioOutcome, std::string> poll_audio(milliseconds wait) {
    auto a = c_.audio->recv_timeout(wait);
    if (!a) return std::unexpected(a.error());
    if (!*a) return AudioOutcome::None;
    const auto& p = **a;
    if (p.payload.empty() || (audio_packets_ == 0 && p.payload.size() < 12)) {
      emit_runtime_log(app_, fmt::format("[Native RTSP Publish] skipped AAC access unit before audio start: seq={} "
                                         "bytes={} pts_ns={}",
                                         p.sequence, p.payload.size(), debug_text(p.pts_ns)));
      return AudioOutcome::Skipped;
    }
    if (auto r = session_->send_audio_packet(p); !r) return std::unexpected(r.error());
    ++audio_packets_;
    audio_bytes_ += p.payload.size();
    last_packet_ = Clock::now();
    if (audio_packets_ == 1 || audio_packets_ % 50 == 0)
      emit_runtime_log(app_, fmt::format("[Native RTSP Publish] forwarded audio_packets={} audio_bytes={} "
                                         "last_audio_seq={} sample_count={} pts_ns={} first_bytes={}",
                                         audio_packets_, audio_bytes_, p.sequence, p.sample_count,
                                         debug_text(p.pts_ns), first_bytes(p.payload)));
    ++window_.audio_packets;
    window_.audio_bytes += p.payload.size();
    return AudioOutcome::Sent;
  }

  std::expected<void, std::string> handle_frame(const nh::NativeEncodedFrame& f) {
    if (f.access_unit.is_keyframe()) cached_keyframe_ = f.access_unit.clone();
    if (auto r = session_->send_video_access_unit(f.access_unit, f.pts_ns); !r) return r;
    const std::size_t bytes = f.access_unit.annex_b_with_parameter_sets().size();
    ++video_samples_;
    video_bytes_ += bytes;
    last_packet_ = Clock::now();
    if (video_samples_ % 30 == 0)
      emit_runtime_log(app_, fmt::format("[Native RTSP Publish] forwarded video_samples={} video_bytes={} last_seq={} "
                                         "keyframe={} pts_ns={}",
                                         video_samples_, video_bytes_, f.sequence,
                                         debug_flag(f.access_unit.is_keyframe()), debug_text(f.pts_ns)));
    ++window_.video_samples;
    window_.video_bytes += bytes;
    return {};
  }

  std::expected<void, std::string> replay_keyframe() {
    // A repeated picture is shown now: it carries the capture clock's now.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
    if (auto r = session_->send_video_access_unit(*cached_keyframe_, now); !r) return r;
    const std::size_t bytes = cached_keyframe_->annex_b_with_parameter_sets().size();
    ++video_samples_;
    video_bytes_ += bytes;
    ++replays_;
    ++window_.video_samples;
    window_.video_bytes += bytes;
    last_packet_ = Clock::now();
    if (replays_ == 1 || replays_ % 10 == 0)
      emit_runtime_log(app_, fmt::format("[Native RTSP Publish] replayed cached keyframe due to static-screen idle: "
                                         "repeats={} total_video_samples={} total_video_bytes={}",
                                         replays_, video_samples_, video_bytes_));
    return {};
  }

  std::expected<void, std::string> loop() {
    for (;;) {
      if (c_.stop->load()) return {};
      bool had_audio = false, progressed = false;
      if (c_.audio) {
        // Every packet already waiting, not one a pass: a pass slowed by a
        // busy machine would leave the sound further behind its picture with
        // each frame. Bounded, so a picture follows even while sound keeps coming.
        for (std::size_t n = 0; n < kAudioPerPass; ++n) {
          auto a = poll_audio(milliseconds(0));
          if (!a) return std::unexpected(a.error());
          if (*a == AudioOutcome::None) break;
          had_audio = had_audio || *a == AudioOutcome::Sent;
        }
      }
      auto frame = c_.video->recv_timeout(milliseconds(20));
      if (frame) {
        if (auto r = handle_frame(*frame); !r) return r;
        progressed = true;
      } else if (frame.error() == common::RecvError::Disconnected) {
        return std::unexpected(std::string("Native H264 stream channel disconnected"));
      }
      if (!progressed && !had_audio && c_.audio) {
        auto a = poll_audio(milliseconds(5));
        if (!a) return std::unexpected(a.error());
        if (*a == AudioOutcome::Skipped) continue;
        progressed = *a == AudioOutcome::Sent;
      }
      if (!progressed && !had_audio && cached_keyframe_ && Clock::now() - last_packet_ >= milliseconds(350))
        if (auto r = replay_keyframe(); !r) return r;
      maybe_emit_window();
      if (auto r = session_->maybe_send_sender_reports(); !r) return r;
      if (auto r = session_->maybe_send_keepalive(); !r) return r;
    }
  }

  void maybe_emit_window() {
    const auto age = Clock::now() - window_.start;
    if (age < std::chrono::seconds(1)) return;
    const double s = std::max(std::chrono::duration<double>(age).count(), 0.001);
    auto e = stats_base("streaming");
    e.video_fps = double(window_.video_samples) / s;
    const double video_kbps = double(window_.video_bytes) * 8 / s / 1000;
    e.video_bitrate_kbps = video_kbps;
    double audio_kbps = 0;
    if (c_.audio_enabled) {
      e.audio_packet_rate = double(window_.audio_packets) / s;
      audio_kbps = double(window_.audio_bytes) * 8 / s / 1000;
      e.audio_bitrate_kbps = audio_kbps;
    }
    e.total_bitrate_kbps = video_kbps + audio_kbps;
    e.startup_latency_ms = latency_ms_;
    emit_runtime_stats(app_, std::move(e));
    window_ = {Clock::now(), 0, 0, 0, 0};
  }

  void end_normally() {
    if (session_) (void)session_->teardown();
    session_.reset();
    stop_streams();
    emit_runtime_log(app_, fmt::format("[Native RTSP Publish] stopped after forwarding {} encoded sample(s), {} bytes",
                                       video_samples_ + audio_packets_, video_bytes_ + audio_bytes_));
    auto e = stats_base("stopped");
    e.video_fps = 0.0;
    e.video_bitrate_kbps = 0.0;
    if (c_.audio_enabled) {
      e.audio_packet_rate = 0.0;
      e.audio_bitrate_kbps = 0.0;
    }
    e.total_bitrate_kbps = 0.0;
    e.startup_latency_ms = elapsed_ms();
    emit_runtime_stats(app_, std::move(e));
    state("stopped", "Native RTSP publisher 已停止", std::nullopt, false);
  }

  void end_with_failure(const std::string& error) {
    session_.reset();  // closed without TEARDOWN
    if (!startup_sent_) {
      (void)c_.startup.try_send(std::unexpected(error));
      c_.startup.reset();
    }
    emit_runtime_log(app_, "[Native RTSP Publish ERROR] " + error);
    state("failed", "Native RTSP publisher 运行失败", error, true);
    auto e = stats_base("failed");
    e.startup_latency_ms = elapsed_ms();
    e.last_error = error;
    emit_runtime_stats(app_, std::move(e));
    stop_streams();
    emit_runtime_log(app_, "[Native RTSP Publish] stopped after publisher failure");
  }

  void stop_streams() {
    if (c_.audio) (void)c_.audio->shutdown();
    if (c_.video) (void)c_.video->shutdown();
  }

  void state(const char* s, const char* detail, std::optional<std::string> error, bool recoverable) {
    emit_sender_state(app_, {c_.session_id, s, kBackend, std::string(detail), std::move(error), recoverable});
  }

  lr::RtspRuntimeStatsEvent stats_base(const char* phase) {
    lr::RtspRuntimeStatsEvent e;
    e.session_id = c_.session_id;
    e.phase = phase;
    e.backend = kBackend;
    e.audio_enabled = c_.audio_enabled;
    e.width = c_.width;
    e.height = c_.height;
    return e;
  }

  std::uint64_t elapsed_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - c_.started).count());
  }

  struct Window {
    Clock::time_point start;
    std::uint64_t video_samples = 0;
    std::uint64_t video_bytes = 0;
    std::uint64_t audio_packets = 0;
    std::uint64_t audio_bytes = 0;
  };

  ThreadContext c_;
  host::Host& app_;
  std::optional<RtspTcpPublisher> session_;
  bool startup_sent_ = false;
  std::uint64_t video_samples_ = 0, video_bytes_ = 0, audio_packets_ = 0, audio_bytes_ = 0, replays_ = 0;
  std::uint64_t latency_ms_ = 0;
  Window window_;
  Clock::time_point last_packet_;
  std::optional<h264::H264AccessUnit> cached_keyframe_;
};

}  // namespace

std::expected<NativeRtspPublishHandle, std::string> start_native_rtsp_publish(host::Host& app,
                                                                              NativeRtspPublishConfig config) {
  return start_native_rtsp_publish(app, std::move(config), native_capture_starters());
}

std::expected<NativeRtspPublishHandle, std::string> start_native_rtsp_publish(host::Host& app,
                                                                              NativeRtspPublishConfig config,
                                                                              const CaptureStarters& starters) {
  auto video = starters.video(
      {config.source_id, config.monitor_index, config.width, config.height, config.fps, config.bitrate_kbps});
  if (!video) return std::unexpected(video.error());
  const nh::NativeH264StreamReadyReport report = video->ready_report().clone();

  std::optional<na::NativeSystemAudioStreamHandle> audio;
  std::optional<RtspAudioTrackConfig> track;
  if (config.audio_enabled) {
    auto a = starters.audio({config.source_id, config.monitor_index, std::max<std::uint32_t>(config.audio_sample_rate, 8000),
                             std::max<std::uint32_t>(config.audio_bitrate_kbps, 32),
                             std::max<std::uint8_t>(config.audio_channels, 1)});
    if (!a) return std::unexpected(a.error());  // the video handle goes with this scope
    const auto& ar = a->ready_report();
    if (ar.audio_specific_config.empty())
      return std::unexpected(std::string("Native system audio stream did not provide AAC AudioSpecificConfig"));
    track = RtspAudioTrackConfig{ar.audio_specific_config, ar.sample_rate, ar.bitrate_kbps, ar.channels};
    audio.emplace(std::move(*a));
  }

  emit_runtime_log(
      app, fmt::format("[Native RTSP Publish] VideoToolbox stream ready: source={} ({}) monitor_index={} display_id={} "
                       "strategy={} target={}x{}@{} bitrate={}kbps profile={} keyint={} realtime={} "
                       "frame_reordering={} queue_capacity={} dropped_before_ready={} first_keyframe_seq={} "
                       "properties={}",
                       report.source_id, report.source_name, debug_text(report.monitor_index), report.display_id,
                       report.strategy, report.width, report.height, report.fps, report.bitrate_kbps, report.profile,
                       report.keyint, debug_flag(report.realtime), debug_flag(report.frame_reordering),
                       report.queue_capacity, report.dropped_before_ready, debug_text(report.first_keyframe_seq),
                       report.properties));
  if (audio) {
    const auto& ar = audio->ready_report();
    emit_runtime_log(app, fmt::format("[Native RTSP Publish] Native system audio ready: source={} ({}) monitor_index={} "
                                      "display_id={} strategy={} sample_rate={} channels={} bitrate={}kbps "
                                      "queue_capacity={} first_packet_seq={}",
                                      ar.source_id, ar.source_name, debug_text(ar.monitor_index), ar.display_id,
                                      ar.strategy, ar.sample_rate, unsigned(ar.channels), ar.bitrate_kbps,
                                      ar.queue_capacity, debug_text(ar.first_packet_seq)));
    emit_runtime_log(app, fmt::format("[Native RTSP Publish] AAC SDP config prepared: codec=MPEG4-GENERIC "
                                      "sample_rate={} channels={} config={}",
                                      ar.sample_rate, unsigned(ar.channels), hex_encode_upper(ar.audio_specific_config)));
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto [tx, rx] = common::make_bounded_channel<StartupResult>(1);
  ThreadContext ctx;
  ctx.video.emplace(std::move(*video));
  if (audio) ctx.audio.emplace(std::move(*audio));
  ctx.app = &app;
  ctx.startup = std::move(tx);
  ctx.publish_url = config.publish_url;
  ctx.audio_config = std::move(track);
  ctx.started = Clock::now();
  ctx.stop = stop;
  ctx.session_id = config.session_id;
  ctx.width = report.width;
  ctx.height = report.height;
  ctx.fps = report.fps;
  ctx.audio_enabled = config.audio_enabled;

  std::thread thread([ctx = std::move(ctx), panicked, finished]() mutable {
    try {
      PublisherThread(std::move(ctx)).run();
    } catch (...) {
      panicked->store(true);
    }
    finished->store(true);
  });

  auto result = rx.recv_timeout(milliseconds(2500));
  auto give_up = [&](std::string text) -> std::expected<NativeRtspPublishHandle, std::string> {
    stop->store(true);
    thread.join();
    return std::unexpected(std::move(text));
  };
  if (!result) {
    return give_up(result.error() == common::RecvError::Timeout
                       ? "Native RTSP publisher did not finish startup within 2500 ms"
                       : "Native RTSP publisher thread exited before reporting startup result");
  }
  if (!*result) return give_up(result->error());
  return NativeRtspPublishHandle(report, stop, panicked, std::move(thread), finished);
}

}  // namespace publisher::native_rtsp_publisher
