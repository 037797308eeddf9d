// Audio half of the desktop media backend: the phone's AAC, decoded with
// libavcodec, scheduled on the shared timeline 200 ms behind its timestamp
// and played by the PulseAudio output. Runs on the audio pump's task.
#include "common/log.hpp"
#include "receiver/media/h264_format.hpp"
#include "receiver/media/internal.hpp"
#include "receiver/media/pulse_output.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace receiver::media::macos {
namespace log = common::logging;
using namespace std::chrono;

namespace {

constexpr std::int64_t kDropUs = 400'000;
constexpr std::int64_t kSkipUs = 150'000;

std::string hexlist(std::span<const std::uint8_t> b) {
  std::string s = "[";
  char buf[4];
  for (std::size_t i = 0; i < b.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", b[i]);
    if (i) s += ", ";
    s += buf;
  }
  return s + "]";
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

struct AacDecoder {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~AacDecoder() {
    avcodec_free_context(&ctx);
    av_packet_free(&packet);
    av_frame_free(&frame);
  }
};

std::expected<std::unique_ptr<AacDecoder>, std::string> make_decoder(const std::vector<std::uint8_t>& config,
                                                                     std::uint32_t rate, int channels) {
  auto d = std::make_unique<AacDecoder>();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return std::unexpected(std::string("AAC 解码器初始化失败: no AAC decoder"));
  d->ctx = avcodec_alloc_context3(codec);
  d->packet = av_packet_alloc();
  d->frame = av_frame_alloc();
  if (!d->ctx || !d->packet || !d->frame) return std::unexpected(std::string("AAC 解码器初始化失败: out of memory"));
  d->ctx->sample_rate = int(rate);
  d->ctx->time_base = AVRational{1, int(rate)};
  av_channel_layout_default(&d->ctx->ch_layout, channels);
  d->ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!d->ctx->extradata) return std::unexpected(std::string("AAC 解码器初始化失败: out of memory"));
  std::memcpy(d->ctx->extradata, config.data(), config.size());
  d->ctx->extradata_size = int(config.size());
  if (int r = avcodec_open2(d->ctx, codec, nullptr); r < 0)
    return std::unexpected("AAC 解码器初始化失败: " + av_text(r));
  return d;
}

struct AudioStreamState {
  std::optional<std::uint64_t> anchor_pts, start_pts;
  std::optional<Clock::time_point> start_at;
  std::vector<std::uint8_t> config;
  std::unique_ptr<AacDecoder> decoder;
  std::unique_ptr<PulseOutput> output;  // engine, player and format together
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t scheduled_frames = 0, skipped_late = 0, packets = 0, total_bytes = 0;
  std::uint64_t min_bytes = UINT64_MAX, max_bytes = 0;
  bool muted = false, ready = false, not_ready_logged = false, start_logged = false;

  void reset_timeline() {
    anchor_pts.reset();
    start_pts.reset();
    start_at.reset();
    start_logged = false;
    scheduled_frames = skipped_late = packets = total_bytes = 0;
    min_bytes = UINT64_MAX;
    max_bytes = 0;
    if (!output) return;
    output->player_stop();
    if (!output->engine_running())
      if (auto r = output->restart_engine(); !r)
        log::warn(kTarget, "[Tidelink macOS] 音频引擎重启失败: " + r.error());
    output->player_play();
    log::info(kTarget, "[Tidelink macOS] 音频调度队列已清空（会话/设备边界重置）");
  }

  static std::optional<std::uint64_t> playing_position_us(PulseOutput& out, std::uint32_t rate) {
    auto s = out.sample_time();
    if (!s || *s <= 0) return std::nullopt;
    const double us = double(*s) / double(std::max<std::uint32_t>(rate, 1)) * 1e6;
    return us >= 1.8e19 ? UINT64_MAX : std::uint64_t(us);
  }

  std::expected<void, std::string> set_up() {
    const auto asc = parse_audio_specific_config(config);
    if (!asc) return std::unexpected(asc.error());
    const auto [rate, chan] = *asc;
    log::info(kTarget, "[Tidelink macOS] ASC = " + hexlist(config) + "（采样率 " + std::to_string(rate) + "Hz / " +
                           std::to_string(chan) + " 声道）");
    auto dec = make_decoder(config, rate, chan);
    if (!dec) return std::unexpected(dec.error());
    auto out = PulseOutput::start(rate, std::uint32_t(chan));
    if (!out) return std::unexpected(out.error());
    (*out)->set_volume(muted ? 0.0f : 1.0f);
    (*out)->player_play();
    log::info(kTarget, std::string("[Tidelink macOS] 音频引擎已启动（AAC 解码 → PulseAudio 输出），muted=") +
                           (muted ? "true" : "false"));
    decoder = std::move(*dec);
    output = std::move(*out);
    channels = std::uint64_t(chan);
    scheduled_frames = 0;
    sample_rate = rate;
    ready = true;
    not_ready_logged = false;
    return {};
  }
};

std::mutex g_audio_mutex;  // AUDIO_STATE
AudioStreamState g_audio;

void cas_min(std::atomic<std::int64_t>& a, std::int64_t v) {
  auto cur = a.load();
  while (v < cur && !a.compare_exchange_weak(cur, v)) {
  }
}
void cas_max(std::atomic<std::int64_t>& a, std::int64_t v) {
  auto cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

void push_audio(std::span<const std::uint8_t> bytes, std::uint64_t pts, bool config) {
  std::optional<std::uint64_t> heard;
  {
    std::lock_guard l(g_audio_mutex);
    auto& a = g_audio;
    if (AUDIO_DEVICE_SWITCH_PENDING.exchange(false)) a.reset_timeline();
    if (config && (bytes.size() != a.config.size() || !std::equal(bytes.begin(), bytes.end(), a.config.begin()))) {
      a.config.assign(bytes.begin(), bytes.end());
      a.ready = false;
      a.decoder.reset();
    }
    if (!a.ready) {
      if (auto r = a.set_up(); !r) {
        if (!a.not_ready_logged) {
          a.not_ready_logged = true;
          log::warn(kTarget, "[Tidelink macOS] 音频链路未就绪：" + r.error());
        }
        return;
      }
    }
    if (config || bytes.empty()) return;
    if (!a.output) return;
    if (!a.anchor_pts) {
      a.anchor_pts = pts;
      log::info(kTarget, "[Tidelink macOS] 音频时间轴锚定：手机 pts=" + std::to_string(pts) + "µs");
    }
    const std::uint64_t n = a.packets;
    ++a.packets;
    a.total_bytes += bytes.size();
    a.min_bytes = std::min<std::uint64_t>(a.min_bytes, bytes.size());
    a.max_bytes = std::max<std::uint64_t>(a.max_bytes, bytes.size());
    if (!a.decoder) return;

    auto& d = *a.decoder;
    av_packet_unref(d.packet);
    if (av_new_packet(d.packet, int(bytes.size())) < 0) return;
    std::memcpy(d.packet->data, bytes.data(), bytes.size());
    d.packet->pts = pts > *a.anchor_pts ? std::int64_t(pts - *a.anchor_pts) : 0;
    d.packet->duration = 1024;
    int r = avcodec_send_packet(d.ctx, d.packet);
    if (r >= 0) r = avcodec_receive_frame(d.ctx, d.frame);
    if (r < 0) {
      const auto k = ++AUDIO_DECODE_ERRORS;
      if (k == 1 || k % 100 == 0)
        log::warn(kTarget, "[Tidelink macOS] AAC 解码失败（第 " + std::to_string(k) + " 次）: " + av_text(r));
      return;
    }
    const int frames = d.frame->nb_samples;
    if (frames <= 0) return;
    // Interleave into the player's buffer; the decoder's planes are never read past.
    const int ch = int(a.channels);
    const int have = d.frame->ch_layout.nb_channels;
    std::vector<float> pcm(std::size_t(frames) * ch, 0.0f);
    if (d.frame->format == AV_SAMPLE_FMT_FLTP) {
      for (int c = 0; c < std::min(ch, have); ++c) {
        const float* plane = reinterpret_cast<const float*>(d.frame->extended_data[c]);
        for (int i = 0; i < frames; ++i) pcm[std::size_t(i) * ch + c] = plane[i];
      }
    } else if (d.frame->format == AV_SAMPLE_FMT_FLT) {
      const float* src = reinterpret_cast<const float*>(d.frame->data[0]);
      for (int i = 0; i < frames; ++i)
        for (int c = 0; c < std::min(ch, have); ++c) pcm[std::size_t(i) * ch + c] = src[std::size_t(i) * have + c];
    } else {
      return;  // the AAC decoder gives float planes
    }
    av_frame_unref(d.frame);

    const Anchor anchor = timeline_anchor(pts);
    const auto due = due_time(anchor, pts);
    const auto now = Clock::now();
    const std::int64_t late = std::max<std::int64_t>(duration_cast<microseconds>(now - due).count(), 0);
    AUDIO_LATE_LAST = std::uint64_t(late);
    const std::uint32_t rate = std::max<std::uint32_t>(a.sample_rate, 1);
    auto& out = *a.output;
    const auto pos = AudioStreamState::playing_position_us(out, rate);
    const bool playing = out.player_playing();
    const double played_frames = double(pos.value_or(0)) * rate / 1e6;
    const double ahead_frames = std::max(double(a.scheduled_frames) - played_frames, 0.0);
    const std::int64_t ahead = std::int64_t(ahead_frames * 1e6 / rate);
    if (n == 0)
      log::info(kTarget, "[Tidelink macOS] 音频已开始投递（首包 " + std::to_string(bytes.size()) + "B：" +
                             hexlist(bytes.first(std::min<std::size_t>(bytes.size(), 8))) + "）");
    const bool pending = a.start_at && now < *a.start_at;
    if (!pos) {
      if (playing && !pending) {
        out.player_stop();
        out.player_play();
        a.scheduled_frames = 0;
        a.start_at.reset();
      } else if (!playing) {
        if (!out.engine_running())
          if (auto e = out.restart_engine(); !e)
            log::warn(kTarget, "[Tidelink macOS] 音频引擎自愈重启失败: " + e.error());
        out.player_play();
        a.scheduled_frames = 0;
        a.start_at.reset();
      }
    }
    if (late > kDropUs) {
      ++AUDIO_DROPPED;
    } else if (late > kSkipUs && !pos) {
      ++a.skipped_late;
    } else {
      out.schedule(std::move(pcm), due);
      a.scheduled_frames += std::uint64_t(frames);
      if (pos) {
        a.start_logged = false;
        heard = a.start_pts.value_or(*a.anchor_pts) + *pos;
      } else if (a.start_at) {
        heard = a.start_pts.value_or(*a.anchor_pts);
      } else {
        a.start_pts = pts;
        a.start_at = due;
        const auto r2 = ++PLAYER_RESTARTS;
        if (!a.start_logged) {
          a.start_logged = true;
          log::info(kTarget, "[Tidelink macOS] 音频按时间轴排期起播（第 " + std::to_string(r2) +
                                 " 次，isPlaying=" + (playing ? "true" : "false") +
                                 "，late=" + std::to_string(late / 1000) + "ms）");
        }
        heard = pts;
      }
    }
    AUDIO_AHEAD_LAST = ahead;
    cas_min(AUDIO_AHEAD_MIN, ahead);
    cas_max(AUDIO_AHEAD_MAX, ahead);
  }
  if (heard) sync_diag_note_audio(*heard);
}

void audio_reset_timeline() {
  std::lock_guard l(g_audio_mutex);
  g_audio.reset_timeline();
}

void audio_set_muted(bool muted) {
  std::lock_guard l(g_audio_mutex);
  if (muted != g_audio.muted)
    log::info(kTarget, std::string("[Tidelink macOS] 静音状态切换 → ") + (muted ? "true" : "false"));
  g_audio.muted = muted;
  if (g_audio.output) g_audio.output->set_volume(muted ? 0.0f : 1.0f);
}

AudioDiag audio_diag() {
  AudioDiag d;
  std::lock_guard l(g_audio_mutex);
  const auto& a = g_audio;
  d.muted = a.muted;
  if (a.output) {
    d.has_engine = true;
    d.volume = a.output->volume();
    if (auto p = AudioStreamState::playing_position_us(*a.output, std::max<std::uint32_t>(a.sample_rate, 1)))
      d.play_seconds = double(*p) / 1e6;
  }
  d.skipped_late = a.skipped_late;
  d.packets = a.packets;
  d.total_bytes = a.total_bytes;
  d.min_bytes = a.min_bytes;
  d.max_bytes = a.max_bytes;
  return d;
}

}  // namespace receiver::media::macos
