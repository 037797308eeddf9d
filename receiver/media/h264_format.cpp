// What the receiver reads of the phone's H.264 before decoding: NAL units of
// an access unit and the picture size its parameter sets give. LAN input.
#include "receiver/media/h264_format.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>

namespace receiver::media::macos {

std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> d) {
  std::vector<std::span<const std::uint8_t>> out;
  if (d.size() < 3) return out;
  const std::size_t n = d.size();
  std::size_t start = SIZE_MAX;  // first byte of the current unit
  auto close = [&](std::size_t end) {
    while (end > start && d[end - 1] == 0) --end;
    if (end > start) out.push_back(d.subspan(start, end - start));
  };
  for (std::size_t i = 0; i + 3 <= n;) {
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      if (start != SIZE_MAX) close(i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX) close(n);
  return out;
}

// Width and height the stream's SPS gives, cropping applied, by running
// libavcodec's H.264 parser over the parameter sets and one slice.
std::expected<std::pair<int, int>, std::string> parse_picture_size(const std::vector<std::uint8_t>& extradata,
                                                                   std::span<const std::uint8_t> frame) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return std::unexpected(std::string("H.264 解码器不可用"));
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!parser || !ctx) {
    if (parser) av_parser_close(parser);
    avcodec_free_context(&ctx);
    return std::unexpected(std::string("H.264 解析器不可用"));
  }
  parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  std::vector<std::uint8_t> buf(extradata);
  buf.insert(buf.end(), frame.begin(), frame.end());
  buf.resize(buf.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::uint8_t* out = nullptr;
  int out_size = 0;
  av_parser_parse2(parser, ctx, &out, &out_size, buf.data(), int(buf.size() - AV_INPUT_BUFFER_PADDING_SIZE),
                   AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  const int w = parser->width, h = parser->height;
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  if (w <= 0 || h <= 0) return std::unexpected(std::string("SPS 无法解析出画面尺寸"));
  return std::pair{w, h};
}

}  // namespace receiver::media::macos

namespace receiver::media::macos {

std::expected<std::pair<std::uint32_t, int>, std::string> parse_audio_specific_config(
    std::span<const std::uint8_t> config) {
  static constexpr std::uint32_t kFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                     22050, 16000, 12000, 11025, 8000,  7350};
  if (config.size() < 2) return std::unexpected(std::string("AudioSpecificConfig 解析失败"));
  const int b0 = config[0], b1 = config[1];
  const int index = (b0 & 7) * 2 + (b1 >> 7), chan = (b1 >> 3) & 15;
  if (index > 12 || (chan != 1 && chan != 2)) return std::unexpected(std::string("AudioSpecificConfig 解析失败"));
  return std::pair{kFrequencies[index], chan};
}

}  // namespace receiver::media::macos
