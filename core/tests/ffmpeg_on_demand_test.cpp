#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "tests/support/file_io.hpp"

#include <string>

namespace {

bool mapped(const std::string& name) {
  return test_support::read_file("/proc/self/maps").find(name) != std::string::npos;
}

// One test, in order: what is loaded is per process.
TEST(FfmpegOnDemand, LoadsEachLibraryOnItsFirstCallAndForwardsEveryKindOfCall) {
  ASSERT_FALSE(mapped("libavcodec.so")) << "loaded before any call";
  ASSERT_FALSE(mapped("libswscale.so"));

  // Pointers, enums and strings through; results back.
  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(h264, nullptr);
  EXPECT_TRUE(mapped("libavcodec.so"));
  EXPECT_EQ(avcodec_find_encoder_by_name("no-such-encoder"), nullptr);
  const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AV_PIX_FMT_YUV420P);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "yuv420p");

  // Out-parameters and a text written into our buffer.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  EXPECT_EQ(av_strerror(AVERROR(EINVAL), text, sizeof text), 0);
  EXPECT_STRNE(text, "");
  AVCodecContext* c = avcodec_alloc_context3(h264);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(av_opt_set(c->priv_data, "no-such-option", "1", 0), AVERROR_OPTION_NOT_FOUND);
  avcodec_free_context(&c);
  EXPECT_EQ(c, nullptr);

  // Eleven and seven arguments, 64-bit and double pointers among them: a
  // 16x16 grey frame scaled to 8x8 keeps its grey.
  EXPECT_FALSE(mapped("libswscale.so"));
  AVFrame* in = av_frame_alloc();
  AVFrame* out = av_frame_alloc();
  ASSERT_TRUE(in && out);
  in->format = out->format = AV_PIX_FMT_GRAY8;
  in->width = in->height = 16;
  out->width = out->height = 8;
  ASSERT_EQ(av_frame_get_buffer(in, 0), 0);
  ASSERT_EQ(av_frame_get_buffer(out, 0), 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) in->data[0][y * in->linesize[0] + x] = 0x80;
  SwsContext* s = sws_getCachedContext(nullptr, 16, 16, AV_PIX_FMT_GRAY8, 8, 8, AV_PIX_FMT_GRAY8, SWS_BILINEAR,
                                       nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(mapped("libswscale.so"));
  EXPECT_EQ(sws_scale(s, in->data, in->linesize, 0, 16, out->data, out->linesize), 8);
  EXPECT_EQ(out->data[0][3 * out->linesize[0] + 5], 0x80);
  sws_freeContext(s);
  av_frame_free(&in);
  av_frame_free(&out);
  EXPECT_EQ(in, nullptr);
}

}  // namespace
