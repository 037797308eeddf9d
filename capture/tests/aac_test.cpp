// The AAC encoder and the AudioSpecificConfig taken from its cookie: cookie
// forms byte for byte, and real encodes decoded back with libavcodec.
#include "capture/publisher/aac_encoder.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstring>
#include <numbers>

namespace {

using namespace publisher::aac_encoder;
using Bytes = std::vector<std::uint8_t>;

TEST(AudioSpecificConfig, FromCookies) {
  struct Case {
    Bytes cookie;
    std::string want;  // hex of the configuration, or the error
  };
  const std::string unsupported = "AAC encoder returned an unsupported compression magic cookie: ";
  const Case cases[] = {
      {{0x11, 0x90}, "1190"},                                                   // bare: taken whole
      {{0x12, 0x10, 0x56, 0xE5, 0x00}, "121056E500"},                          // bare, longer (SBR signalling)
      {{0x05, 0x02, 0x11, 0x90}, "1190"},                                      // object type 0: scanned
      {{0x03, 0x19, 0x00, 0x00, 0x00, 0x04, 0x11, 0x40, 0x15, 0x00, 0x00, 0x00, 0x00, 0x01,
        0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x05, 0x02, 0x11, 0x90, 0x06, 0x01, 0x02},
       "1190"},                                                                 // elementary-stream descriptor
      {{0x05, 0x05, 0x02, 0x11, 0x90}, "1190"},                                // first tag's payload runs past the end
      {{0x05, 0x80, 0x80, 0x80, 0x02, 0x11, 0x90}, "1190"},                    // four length bytes
      {{0x05, 0x80, 0x80, 0x80, 0x80, 0x02, 0x11, 0x90}, unsupported + "0580808080021190"},  // fifth length byte
      {{0xF9, 0x90, 0x05, 0x02, 0x11, 0x90}, "1190"},                          // object type 31: never whole
      {{0x05, 0x02, 0x17, 0xC0}, unsupported + "050217C0"},                    // frequency index 15
      {{0x05, 0x02, 0x11, 0xD0}, unsupported + "050211D0"},                    // channel configuration 10
      {{0x05, 0x01, 0x11}, unsupported + "050111"},                            // payload shorter than 2
      {{0x11}, unsupported + "11"},                                            // one byte: scanned, nothing
      {{0x05}, unsupported + "05"},
      {{0x05, 0x85}, unsupported + "0585"},                                    // length runs off the end
  };
  for (const auto& c : cases) {
    auto asc = audio_specific_config_from_cookie(c.cookie);
    EXPECT_EQ(asc ? hex_encode_upper(*asc) : asc.error(), c.want) << hex_encode_upper(c.cookie);
  }
}

TEST(AudioSpecificConfig, HexAndHeadTest) {
  EXPECT_EQ(hex_encode_upper(Bytes{0x00, 0x0A, 0xFF}), "000AFF");
  EXPECT_EQ(hex_encode_upper(Bytes{0x11, 0x90}), "1190");
  EXPECT_EQ(hex_encode_upper(Bytes{}), "");
  EXPECT_TRUE(plausible_asc_head(0x11, 0x90));
  EXPECT_TRUE(plausible_asc_head(0xF0, 0x00));   // object type 30
  EXPECT_FALSE(plausible_asc_head(0x01, 0x90));  // object type 0
  EXPECT_FALSE(plausible_asc_head(0x16, 0x80));  // frequency index 13
  EXPECT_FALSE(plausible_asc_head(0x11, 0xC0));  // channel configuration 8 or more
}

std::vector<float> sine(std::size_t chunk, std::uint8_t channels, std::uint32_t rate, double hz) {
  std::vector<float> s(std::size_t(kFramesPerPacket) * channels);
  for (std::size_t i = 0; i < kFramesPerPacket; ++i) {
    const double t = double(chunk * kFramesPerPacket + i) / rate;
    for (std::uint8_t c = 0; c < channels; ++c)
      s[i * channels + c] = float(0.5 * std::sin(2 * std::numbers::pi * hz * t + c));
  }
  return s;
}

TEST(AacEncoder, ConfigMatchesTheStreamAndPacketsDecode) {
  struct Case {
    std::uint32_t rate;
    std::uint8_t channels;
    std::string asc;
  };
  for (const auto& c : {Case{48000, 2, "119056E500"}, Case{44100, 1, "120856E500"}, Case{8000, 1, "158856E500"}}) {
    SCOPED_TRACE(c.rate);
    auto enc = AacEncoder::create(c.rate, c.channels, 128);
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_TRUE(enc->audio_specific_config().empty());
    EXPECT_EQ(enc->channels(), c.channels);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    double energy = 0;
    std::size_t decoded = 0;
    for (std::size_t chunk = 0; chunk < 40; ++chunk) {
      auto samples = sine(chunk, c.channels, c.rate, 440);
      auto au = enc->encode(samples);
      ASSERT_TRUE(au) << au.error();
      ASSERT_FALSE(au->empty());
      EXPECT_LE(au->size(), std::max<std::size_t>(enc->max_output_packet_size(), 2048));
      EXPECT_EQ(hex_encode_upper(enc->audio_specific_config()), c.asc);
      if (chunk == 0) {
        // The decoder learns the stream from the configuration alone.
        const auto& asc = enc->audio_specific_config();
        dec->extradata = static_cast<std::uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(dec->extradata, asc.data(), asc.size());
        dec->extradata_size = int(asc.size());
        ASSERT_EQ(avcodec_open2(dec, codec, nullptr), 0);
      }
      ASSERT_EQ(av_new_packet(pkt, int(au->size())), 0);
      std::memcpy(pkt->data, au->data(), au->size());
      ASSERT_EQ(avcodec_send_packet(dec, pkt), 0);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(dec, frame) == 0) {
        EXPECT_EQ(frame->sample_rate, int(c.rate));
        EXPECT_EQ(frame->ch_layout.nb_channels, c.channels);
        EXPECT_EQ(frame->nb_samples, 1024);
        if (chunk >= 4) {
          const auto* l = reinterpret_cast<const float*>(frame->extended_data[0]);
          for (int i = 0; i < frame->nb_samples; ++i) energy += double(l[i]) * l[i];
          decoded += std::size_t(frame->nb_samples);
        }
      }
    }
    // A 0.5-amplitude sine has an RMS of about 0.354.
    ASSERT_GT(decoded, 0u);
    EXPECT_NEAR(std::sqrt(energy / double(decoded)), 0.354, 0.05);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
  }
}

TEST(AacEncoder, RefusesOtherChunkSizesAndSaturatesTheBitrate) {
  auto enc = AacEncoder::create(48000, 2, 32);
  ASSERT_TRUE(enc) << enc.error();
  for (std::size_t frames : {1023u, 1025u, 0u}) {
    std::vector<float> s(frames * 2);
    EXPECT_EQ(enc->encode(s).error(), "AAC encoder expected 1024 PCM frames, received " + std::to_string(frames));
  }
  EXPECT_TRUE(enc->audio_specific_config().empty());  // nothing reached the encoder
  EXPECT_EQ(enc->bit_rate(), 32000);

  auto big = AacEncoder::create(48000, 2, 4294968);
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->bit_rate(), 4294967295);
  auto au = big->encode(std::vector<float>(2048, 0.25f));
  ASSERT_TRUE(au) << au.error();

  EXPECT_FALSE(AacEncoder::create(12345, 2, 128));  // not an AAC sampling rate
}

}  // namespace
