// Access units from AVCC samples, the encoder's settings report, the ADTS
// framing and the audio input ffmpeg reads (with a real ffmpeg).
#include "capture/publisher/h264.hpp"
#include "capture/publisher/native_encoder.hpp"
#include "capture/publisher/native_h264_bridge.hpp"
#include "capture/publisher/native_h264_stream.hpp"
#include "common/process.hpp"
#include "platform/x11_grabber.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <stdlib.h>

namespace {

using namespace publisher::h264;
using Bytes = std::vector<std::uint8_t>;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

EncodedSample sample_of(Bytes payload, std::int32_t header = 4, std::vector<EncodedSample::ParameterSetSlot> sets = {
                                                                    {0, kSps}, {0, kPps}}) {
  EncodedSample s;
  s.format = EncodedSample::FormatDescription{kAvc1, 0, header, std::move(sets)};
  s.data = EncodedSample::DataBuffer{std::move(payload), false};
  return s;
}

Bytes avcc(std::initializer_list<Bytes> units, int width = 4) {
  Bytes out;
  for (const auto& u : units) {
    for (int k = width - 1; k >= 0; --k) out.push_back(std::uint8_t(u.size() >> (8 * k)));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kStart = {0, 0, 0, 1};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x21};
const Bytes kSlice = {0x41, 0x9A, 0x02};

TEST(H264AccessUnit, SeiAndIdrGetTheParameterSetsInFront) {
  auto unit = extract_h264_access_unit(sample_of(avcc({kSei, kIdr})));
  ASSERT_TRUE(unit) << unit.error();
  EXPECT_EQ(unit->annex_b, cat({kStart, kSei, kStart, kIdr}));
  EXPECT_EQ(unit->nal_types, (Bytes{6, 5}));
  EXPECT_TRUE(unit->idr);
  EXPECT_FALSE(unit->in_band_parameter_sets);
  ASSERT_EQ(unit->parameter_sets.size(), 2u);
  EXPECT_EQ(unit->parameter_sets[0].nal_type, 7);
  EXPECT_EQ(unit->parameter_sets[1].nal_type, 8);
  EXPECT_EQ(unit->annex_b_with_parameter_sets(), cat({kStart, kSps, kStart, kPps, kStart, kSei, kStart, kIdr}));
  EXPECT_EQ(unit->summary_line(),
            "sample_bytes=16 annex_b_bytes=16 nal_length_size=4 keyframe=true idr=true in_band_parameter_sets=false "
            "parameter_sets=2 nal_types=[6:sei,5:idr]");

  // In band already: never a second copy.
  auto in_band = extract_h264_access_unit(sample_of(avcc({kSps, kPps, kIdr})));
  ASSERT_TRUE(in_band);
  EXPECT_TRUE(in_band->in_band_parameter_sets);
  EXPECT_EQ(in_band->annex_b_with_parameter_sets(), in_band->annex_b);

  // A plain slice is never prefixed; other types are named "other".
  auto slice = extract_h264_access_unit(sample_of(avcc({kSlice, {0x00, 1}, {0x02, 1}, {0x0C, 1}}, 2), 2));
  ASSERT_TRUE(slice) << slice.error();
  EXPECT_FALSE(slice->is_keyframe());
  EXPECT_EQ(slice->annex_b_with_parameter_sets(), slice->annex_b);
  EXPECT_NE(slice->summary_line().find("keyframe=false"), std::string::npos);
  EXPECT_NE(slice->summary_line().find("nal_types=[1:non_idr,0:other,2:other,12:other]"), std::string::npos);

  // Empty or missing parameter sets are skipped; an IDR then goes out bare.
  auto bare = extract_h264_access_unit(
      sample_of(avcc({kIdr}), -1, {{0, Bytes{}}, {0, std::nullopt}}));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->nal_length_size, 4u);  // a negative header length reads as 4
  EXPECT_TRUE(bare->parameter_sets.empty());
  EXPECT_EQ(bare->annex_b_with_parameter_sets(), bare->annex_b);

  // Zero-length fields are consumed and skipped.
  auto skipped = extract_h264_access_unit(sample_of(cat({Bytes{0, 0, 0, 0}, avcc({kIdr})})));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->annex_b, cat({kStart, kIdr}));
}

TEST(H264AccessUnit, BrokenSamplesAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    EncodedSample sample;
    std::string error;
  };
  auto with = [](auto change) {
    auto s = sample_of(avcc({kIdr}));
    change(s);
    return s;
  };
  Bytes long_unit = {0, 0, 0x03, 0xE8};  // 1000 bytes announced
  long_unit.resize(4 + 600, 0x65);
  const std::vector<Case> cases = {
      {"no format", with([](EncodedSample& s) { s.format.reset(); }),
       "Encoded sample buffer did not carry a CMFormatDescription"},
      {"not avc1", with([](EncodedSample& s) { s.format->media_subtype = 0x68766331; }),
       "Encoded sample buffer media subtype is hvc1, not H264/avc1"},
      {"index 0 query", with([](EncodedSample& s) { s.format->query_status = -12710; }),
       "CMVideoFormatDescriptionGetH264ParameterSetAtIndex failed for index 0 with OSStatus -12710"},
      {"index 1 query", with([](EncodedSample& s) { s.format->parameter_sets[1].status = -1; }),
       "CMVideoFormatDescriptionGetH264ParameterSetAtIndex failed for index 1 with OSStatus -1"},
      {"no data", with([](EncodedSample& s) { s.data.reset(); }), "Encoded sample buffer did not carry a CMBlockBuffer"},
      {"copy", with([](EncodedSample& s) { s.data->copy_fails = true; }),
       "Failed to copy encoded H264 sample bytes from CMBlockBuffer"},
      {"width", with([](EncodedSample& s) { s.format->nal_unit_header_length = 5; }),
       "Unsupported H264 NAL length field size 5; expected 1-4"},
      {"width 0", with([](EncodedSample& s) { s.format->nal_unit_header_length = 0; }),
       "Unsupported H264 NAL length field size 0; expected 1-4"},
      {"empty", sample_of({}), "Encoded H264 sample buffer was empty"},
      {"only zero lengths", sample_of({0, 0, 0, 0, 0, 0, 0, 0}), "Encoded H264 sample did not contain any NAL units"},
      {"shorter than a length", sample_of({0, 0, 1}), "Encoded H264 sample did not contain any NAL units"},
      {"trailing", sample_of(cat({avcc({kIdr}), Bytes{0, 0}})),
       "Encoded H264 sample ended with 2 trailing bytes after AVCC parsing"},
      {"past the end", sample_of(long_unit), "Invalid H264 sample: NAL size 1000 exceeds remaining payload 600"},
  };
  for (const auto& c : cases) {
    auto r = extract_h264_access_unit(c.sample);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(H264AccessUnit, AnnexBSplitsAtThreeAndFourByteStartCodes) {
  const Bytes stream = cat({kStart, kSps, Bytes{0, 0, 1}, kPps, kStart, kIdr, Bytes{0, 0}});
  auto units = split_annex_b(stream.data(), stream.size());
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], kSps);
  EXPECT_EQ(units[1], kPps);
  EXPECT_EQ(units[2], kIdr);
  EXPECT_EQ(annex_b_to_avcc(stream.data(), stream.size()), avcc({kSps, kPps, kIdr}));
}

TEST(EncoderProperties, SummaryAndTheSignedLimits) {
  using publisher::native_h264_stream::macos_stream::planned_properties;
  EXPECT_EQ(planned_properties(30, 6000).summary(),
            "profile=H264_Baseline_AutoLevel bitrate_bps=6000000 keyframe_interval=30 realtime=true "
            "frame_reordering=false applied=ProfileLevel=H264_Baseline_AutoLevel|RealTime=true|"
            "AllowFrameReordering=false|ExpectedFrameRate=30|AverageBitRate=6000000|MaxKeyFrameInterval=30");
  struct Case {
    std::uint32_t fps, kbps, bps, keyint;
    const char* rate;
    const char* average;
  };
  for (const Case& c : {Case{0, 0, 1, 1, "ExpectedFrameRate=1", "AverageBitRate=1"},
                        Case{3000000000u, 3000000, 3000000000u, 3000000000u, "ExpectedFrameRate=25",
                             "AverageBitRate=6000000"},
                        Case{25, 5000000, 4294967295u, 25, "ExpectedFrameRate=25", "AverageBitRate=6000000"}}) {
    const auto r = planned_properties(c.fps, c.kbps);
    EXPECT_EQ(r.bitrate_bps, c.bps);
    EXPECT_EQ(r.keyframe_interval, c.keyint);
    EXPECT_EQ(r.applied[3], c.rate);
    EXPECT_EQ(r.applied[4], c.average);
  }
  publisher::native_h264_stream::EncoderPropertyReport refused;
  refused.applied = {"A=1"};
  refused.rejected = {"B=2@OSStatus-22"};
  EXPECT_EQ(refused.summary(),
            "profile=H264_Baseline_AutoLevel bitrate_bps=1 keyframe_interval=1 realtime=true frame_reordering=false "
            "applied=A=1 rejected=B=2@OSStatus-22");
}

TEST(EncoderProbe, OtherEncodersAnswerAtOnce) {
  using namespace publisher::native_encoder;
  struct Case {
    VideoEncoderBackend backend;
    bool supported, ready;
    const char* note;
  };
  for (const Case& c :
       {Case{VideoEncoderBackend::LegacyFfmpegX264, true, true, "Current RTSP path prefers the legacy ffmpeg x264 encoder"},
        Case{VideoEncoderBackend::WindowsMediaFoundationH264, false, false,
             "Windows Media Foundation encoder integration is planned but not implemented yet"},
        Case{VideoEncoderBackend::Unsupported, false, false, "No native encoder backend is available for the current plan"}}) {
    // No display is needed (DISPLAY may be unset here): nothing is captured.
    const auto p = probe_video_encoder({true, c.backend}, {});
    EXPECT_EQ(p.requested, c.backend);
    EXPECT_EQ(p.runtime_supported, c.supported);
    EXPECT_EQ(p.pipeline_ready, c.ready);
    EXPECT_FALSE(p.live_encode_attempted);
    EXPECT_EQ(p.notes, std::vector<std::string>{c.note});
    EXPECT_EQ(to_json(p)["requested"], std::string(backend_word(c.backend)));
  }
  EXPECT_EQ(probe_window_ms(0), 200u);
  EXPECT_EQ(probe_window_ms(100), 200u);
  EXPECT_EQ(probe_window_ms(700), 700u);
  EXPECT_EQ(probe_window_ms(5000), 1500u);
}

TEST(AdtsFraming, ConfigFromTheAudioSpecificConfig) {
  using publisher::native_h264_bridge::adts_config_from_asc;
  auto lc = adts_config_from_asc({0x11, 0x90});
  ASSERT_TRUE(lc);
  EXPECT_EQ(*lc, (std::array<std::uint8_t, 3>{1, 3, 2}));
  struct Case {
    Bytes asc;
    const char* error;
  };
  for (const Case& c : {Case{{0x11}, "AAC AudioSpecificConfig is shorter than 2 bytes"},
                        Case{{0x2B, 0x10}, "Unsupported AAC audio object type in AudioSpecificConfig: 5"},
                        Case{{0x07, 0x90}, "Unsupported AAC audio object type in AudioSpecificConfig: 0"},
                        Case{{0x16, 0x90}, "Unsupported AAC sample rate index in AudioSpecificConfig: 13"},
                        Case{{0x11, 0x80}, "Unsupported AAC channel config in AudioSpecificConfig: 0"}}) {
    auto r = adts_config_from_asc(c.asc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(AdtsFraming, HeaderAndSizeLimit) {
  using publisher::native_h264_bridge::build_adts_frame;
  auto f = build_adts_frame({1, 3, 2}, Bytes(300, 0xAB));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 307u);
  EXPECT_EQ(Bytes(f->begin(), f->begin() + 7), (Bytes{0xFF, 0xF1, 0x4C, 0x80, 0x26, 0x7F, 0xFC}));
  EXPECT_EQ((*f)[7], 0xAB);
  auto largest = build_adts_frame({1, 3, 2}, Bytes(8184, 0));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->size(), 8191u);
  EXPECT_EQ(((*largest)[3] & 3) << 11 | (*largest)[4] << 3 | (*largest)[5] >> 5, 8191);
  auto too_large = build_adts_frame({1, 3, 2}, Bytes(8185, 0));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "AAC access unit too large for ADTS framing: 8185 bytes");
}

// The start mode's audio path without a sound server: ADTS written into our
// end reaches a real ffmpeg that reads descriptor 3 as "pipe:3".
TEST(AudioInput, AdtsWrittenOnOurEndReachesFfmpegOnPipe3) {
  namespace nb = publisher::native_h264_bridge;
  char tmpl[] = "/tmp/qv-audio-input-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto adts = dir / "tone.aac";
  auto made = common::process::run_blocking({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                             "sine=frequency=440:duration=2", "-c:a", "aac", "-f", "adts",
                                             adts.string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
  std::ifstream in(adts, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  ASSERT_GT(bytes.size(), 1000u);

  auto input = nb::open_audio_input();
  ASSERT_TRUE(input) << input.error();
  common::process::SpawnOptions o;
  o.pass_fds = {input->theirs.fd()};
  const auto copied = dir / "copied.aac";
  auto ffmpeg = common::process::Child::spawn(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "aac", "-i", "pipe:" + std::to_string(nb::kAudioInputFd),
       "-c", "copy", "-f", "adts", copied.string()},
      o);
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  input->theirs = nb::AudioWriter(-1);  // ffmpeg's copy is the only one left
  ASSERT_TRUE(input->ours.write_all(bytes.data(), bytes.size()));
  input->ours = nb::AudioWriter(-1);  // the end of the input
  auto done = ffmpeg->wait_blocking();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 0) << done->err;
  EXPECT_EQ(std::filesystem::file_size(copied), bytes.size());

  // A reader that is gone: an error, not a signal.
  auto lonely = nb::open_audio_input();
  ASSERT_TRUE(lonely);
  lonely->theirs = nb::AudioWriter(-1);
  auto w = lonely->ours.write_all(bytes.data(), bytes.size());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Broken pipe (os error 32)");
  // A reader that reads nothing holds the writer briefly, then it gives up.
  auto stuck = nb::open_audio_input();
  ASSERT_TRUE(stuck);
  const Bytes big(1 << 20, 0);
  const auto began = std::chrono::steady_clock::now();
  auto full = stuck->ours.write_all(big.data(), big.size());
  EXPECT_FALSE(full);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  std::filesystem::remove_all(dir);
}

TEST(CursorBlend, PremultipliedOverThePictureAndClippedAtItsEdges) {
  using platform::x11_grabber::blend_cursor;
  std::vector<std::uint8_t> px(4 * 4 * 4, 100);  // 4x4 grey
  // 2x2 cursor: opaque red, half-transparent premultiplied white, clear, opaque blue.
  const std::uint32_t cursor[4] = {0xFFFF0000, 0x80808080, 0x00000000, 0xFF0000FF};
  blend_cursor(px.data(), 4, 4, cursor, 2, 2, 3, 3);  // only the top-left pixel lands
  EXPECT_EQ(px[(3 * 4 + 3) * 4 + 2], 255);  // red in R
  EXPECT_EQ(px[(3 * 4 + 3) * 4 + 0], 0);
  blend_cursor(px.data(), 4, 4, cursor, 2, 2, -1, -1);  // only the bottom-right (blue) lands
  EXPECT_EQ(px[0], 255);
  EXPECT_EQ(px[2], 0);
  blend_cursor(px.data(), 4, 4, cursor, 2, 2, 1, 0);
  EXPECT_EQ(px[2 * 4 + 0], 128 + 50);  // 0x80 + 100 * (127/255), rounded
  EXPECT_EQ(px[(4 + 1) * 4 + 1], 100);  // clear: untouched
}

}  // namespace
