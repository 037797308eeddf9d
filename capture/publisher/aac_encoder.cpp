#include "capture/publisher/aac_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

namespace publisher::aac_encoder {
namespace {

std::string av_failure(std::string_view call, int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return std::string(call) + " failed with error " + std::to_string(code) + " (" + buf + ")";
}

}  // namespace

struct AacEncoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  std::deque<std::vector<std::uint8_t>> ready;  // packets the encoder gave ahead of their call
  std::vector<std::uint8_t> asc;
  std::size_t max_output_packet_size = 0;
  std::uint8_t channels = 1;
  std::int64_t bit_rate = 0;  // as handed over; the encoder may clamp its own copy

  ~Impl() {
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
  }

  // Sends one chunk (null: nothing, only drains) and queues what comes out.
  std::expected<void, std::string> feed(std::span<const float> interleaved) {
    if (int rc = av_frame_make_writable(frame); rc < 0) return std::unexpected(av_failure("av_frame_make_writable", rc));
    for (std::uint8_t c = 0; c < channels; ++c) {
      auto* plane = reinterpret_cast<float*>(frame->extended_data[c]);
      for (std::uint32_t i = 0; i < kFramesPerPacket; ++i)
        plane[i] = interleaved.empty() ? 0.0f : interleaved[std::size_t(i) * channels + c];
    }
    frame->nb_samples = int(kFramesPerPacket);
    if (int rc = avcodec_send_frame(ctx, frame); rc < 0) return std::unexpected(av_failure("avcodec_send_frame", rc));
    for (;;) {
      int rc = avcodec_receive_packet(ctx, pkt);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return std::unexpected(av_failure("avcodec_receive_packet", rc));
      ready.emplace_back(pkt->data, pkt->data + pkt->size);
      av_packet_unref(pkt);
    }
    return {};
  }
};

AacEncoder::AacEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacEncoder::AacEncoder(AacEncoder&&) noexcept = default;
AacEncoder& AacEncoder::operator=(AacEncoder&&) noexcept = default;
AacEncoder::~AacEncoder() = default;

std::expected<AacEncoder, std::string> AacEncoder::create(std::uint32_t sample_rate, std::uint8_t channels,
                                                          std::uint32_t bitrate_kbps) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return std::unexpected(std::string("avcodec_find_encoder_by_name(aac) found no AAC encoder"));
  auto impl = std::make_unique<Impl>();
  impl->channels = std::max<std::uint8_t>(channels, 1);
  impl->ctx = avcodec_alloc_context3(codec);
  impl->frame = av_frame_alloc();
  impl->pkt = av_packet_alloc();
  if (!impl->ctx || !impl->frame || !impl->pkt) return std::unexpected(std::string("avcodec_alloc_context3 failed"));
  auto* ctx = impl->ctx;
  ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  ctx->sample_rate = int(std::min<std::uint32_t>(sample_rate, std::numeric_limits<int>::max()));
  av_channel_layout_default(&ctx->ch_layout, impl->channels);
  const std::uint64_t bps = std::min<std::uint64_t>(std::uint64_t(bitrate_kbps) * 1000, 4294967295ull);
  ctx->bit_rate = std::int64_t(bps);
  impl->bit_rate = ctx->bit_rate;
  ctx->profile = FF_PROFILE_AAC_LOW;
  ctx->time_base = {1, ctx->sample_rate};
  // The configuration goes to extradata (the "magic cookie"), not in-band.
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (int rc = avcodec_open2(ctx, codec, nullptr); rc < 0) return std::unexpected(av_failure("avcodec_open2(aac)", rc));
  if (ctx->frame_size != int(kFramesPerPacket))
    return std::unexpected("AAC encoder frame size is " + std::to_string(ctx->frame_size) + ", expected 1024");
  impl->max_output_packet_size = 768 * std::size_t(impl->channels);  // 6144 bits per channel
  impl->frame->format = ctx->sample_fmt;
  impl->frame->nb_samples = ctx->frame_size;
  if (int rc = av_channel_layout_copy(&impl->frame->ch_layout, &ctx->ch_layout); rc < 0)
    return std::unexpected(av_failure("av_channel_layout_copy", rc));
  if (int rc = av_frame_get_buffer(impl->frame, 0); rc < 0) return std::unexpected(av_failure("av_frame_get_buffer", rc));
  // The encoder answers a chunk one call late (its look-ahead). One chunk of
  // silence up front keeps it one ahead, so every encode() has its packet.
  if (auto primed = impl->feed({}); !primed) return std::unexpected(primed.error());
  return AacEncoder(std::move(impl));
}

std::expected<std::vector<std::uint8_t>, std::string> AacEncoder::encode(std::span<const float> samples) {
  auto& s = *impl_;
  const std::size_t frames = samples.size() / s.channels;
  if (frames != kFramesPerPacket)
    return std::unexpected("AAC encoder expected 1024 PCM frames, received " + std::to_string(frames));
  // A leftover beyond whole frames is never read (frames counts whole ones).
  if (auto fed = s.feed(samples.first(frames * s.channels)); !fed) return std::unexpected(fed.error());
  const std::span<const std::uint8_t> cookie(s.ctx->extradata, std::size_t(std::max(s.ctx->extradata_size, 0)));
  if (cookie.empty()) return std::unexpected(std::string("AAC encoder did not expose a compression magic cookie after encoding"));
  auto asc = audio_specific_config_from_cookie(cookie);
  if (!asc) return std::unexpected(asc.error());
  s.asc = std::move(*asc);
  if (s.ready.empty()) return std::unexpected(std::string("AAC encoder did not produce any output packet"));
  std::vector<std::uint8_t> out = std::move(s.ready.front());
  s.ready.pop_front();
  if (out.empty()) return std::unexpected(std::string("AAC encoder did not produce any output packet"));
  const std::size_t buffer = std::max<std::size_t>(s.max_output_packet_size, 2048);
  if (out.size() > buffer)
    return std::unexpected("AAC encoder returned packet slice out of bounds: start=0 size=" + std::to_string(out.size()) +
                           " buffer=" + std::to_string(buffer));
  return out;
}

const std::vector<std::uint8_t>& AacEncoder::audio_specific_config() const { return impl_->asc; }
std::uint8_t AacEncoder::channels() const { return impl_->channels; }
std::size_t AacEncoder::max_output_packet_size() const { return impl_->max_output_packet_size; }
std::int64_t AacEncoder::bit_rate() const { return impl_->bit_rate; }

std::string hex_encode_upper(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

bool plausible_asc_head(std::uint8_t b0, std::uint8_t b1) {
  const int object_type = b0 >> 3;
  const int frequency_index = ((b0 & 7) << 1) | (b1 >> 7);
  return object_type >= 1 && object_type <= 30 && frequency_index <= 12 && (b1 & 0x40) == 0;
}

std::expected<std::vector<std::uint8_t>, std::string> audio_specific_config_from_cookie(
    std::span<const std::uint8_t> cookie) {
  if (cookie.size() >= 2 && plausible_asc_head(cookie[0], cookie[1]))
    return std::vector<std::uint8_t>(cookie.begin(), cookie.end());
  for (std::size_t i = 0; i < cookie.size(); ++i) {
    if (cookie[i] != 0x05) continue;
    if (i + 1 == cookie.size()) break;
    // Expandable length: up to four bytes of 7 bits, high bit = more follow.
    std::size_t length = 0, at = i + 1;
    bool complete = false;
    for (int n = 0; n < 4 && at < cookie.size(); ++n, ++at) {
      length = (length << 7) | (cookie[at] & 0x7F);
      if (!(cookie[at] & 0x80)) {
        complete = true;
        ++at;
        break;
      }
    }
    if (!complete) continue;
    if (length >= 2 && length <= cookie.size() - at && plausible_asc_head(cookie[at], cookie[at + 1]))
      return std::vector<std::uint8_t>(cookie.begin() + std::ptrdiff_t(at), cookie.begin() + std::ptrdiff_t(at + length));
  }
  return std::unexpected("AAC encoder returned an unsupported compression magic cookie: " + hex_encode_upper(cookie));
}

}  // namespace publisher::aac_encoder
