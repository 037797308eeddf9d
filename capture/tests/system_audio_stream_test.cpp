// The system-audio stream over a scripted capture: conversion of the sample
// buffers, packet cutting and timing, readiness, failures, and shutdown with
// a consumer that stopped draining.
#include "capture/publisher/native_system_audio_stream.hpp"
#include "capture/tests/fake_screen_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

using namespace publisher::native_system_audio_stream;
using capture::testing::display;
using capture::testing::FakeScreenCapture;
namespace psa = platform::system_audio;

// A buffer with its bytes.
struct Owned {
  std::int64_t frames;
  psa::SampleTime pts;
  std::vector<std::vector<std::uint8_t>> planes;
  bool no_list = false;
};

std::vector<std::uint8_t> f32_bytes(std::size_t n, float v) {
  std::vector<std::uint8_t> b(n * 4);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(&b[i * 4], &v, 4);
  return b;
}

psa::SampleBuffer view(const Owned& o) {
  psa::SampleBuffer s{o.frames, o.pts, std::nullopt};
  if (!o.no_list) {
    s.buffers.emplace();
    for (const auto& p : o.planes) s.buffers->push_back({1, p.data(), std::uint32_t(p.size())});
  }
  return s;
}

// Calls the handler with the script's buffers, then (when endless) keeps
// handing it silence until stopped.
struct FakeAudio final : psa::SystemAudioCapture {
  std::vector<Owned> script;
  bool endless = false;
  std::optional<std::string> create_error, start_error, stop_error;
  std::atomic<int> streams_alive{0};
  std::atomic<int> delivered{0};
  psa::StreamConfig config;

  struct Stream final : psa::CaptureStream {
    FakeAudio& owner;
    psa::SampleHandler handler;
    std::thread thread;
    std::atomic<bool> running{false};
    Stream(FakeAudio& o, psa::SampleHandler h) : owner(o), handler(std::move(h)) { ++owner.streams_alive; }
    ~Stream() override {
      (void)stop();
      --owner.streams_alive;
    }
    std::expected<void, std::string> start() override {
      if (owner.start_error) return std::unexpected(*owner.start_error);
      running = true;
      thread = std::thread([this] {
        for (const auto& o : owner.script) {
          if (!running) return;
          handler(view(o));
          ++owner.delivered;
        }
        const Owned silence{480, {-1, 0}, {f32_bytes(480 * owner.config.channels, 0.0f)}};
        while (running && owner.endless) {
          handler(view(silence));
          ++owner.delivered;
        }
      });
      return {};
    }
    std::expected<void, std::string> stop() override {
      running = false;
      if (thread.joinable()) thread.join();
      if (owner.stop_error) return std::unexpected(*owner.stop_error);
      return {};
    }
  };

  std::expected<std::unique_ptr<psa::CaptureStream>, std::string> create_stream(const psa::StreamConfig& c,
                                                                               psa::SampleHandler h) override {
    config = c;
    if (create_error) return std::unexpected(*create_error);
    return std::make_unique<Stream>(*this, std::move(h));
  }
};

FakeScreenCapture one_display() {
  FakeScreenCapture f;
  f.content->displays = {display(42, 0, 0, 1920, 1080)};
  return f;
}

// Buffers of n frames, interleaved f32, timed at sample-rate steps from t0.
std::vector<Owned> timed(std::size_t count, std::int64_t frames, std::uint32_t rate, std::uint8_t ch, std::int64_t t0 = 0) {
  std::vector<Owned> out;
  for (std::size_t i = 0; i < count; ++i)
    out.push_back({frames, {t0 + std::int64_t(i) * frames, std::int32_t(rate)}, {f32_bytes(std::size_t(frames) * ch, 0.1f)}});
  return out;
}

std::vector<NativeEncodedAudioPacket> drain(NativeSystemAudioStreamHandle& h, std::size_t n) {
  std::vector<NativeEncodedAudioPacket> got;
  while (got.size() < n) {
    auto p = h.recv_timeout(std::chrono::milliseconds(2000));
    if (!p || !*p) break;
    got.push_back(std::move(**p));
  }
  return got;
}

TEST(SampleBuffers, ConvertToInterleavedFloats) {
  // Interleaved 16-bit: divided by 32767.
  std::vector<std::uint8_t> pcm16(1024 * 2 * 2, 0);
  const std::int16_t lo = -32768, hi = 32767;
  std::memcpy(&pcm16[0], &lo, 2);
  std::memcpy(&pcm16[2], &hi, 2);
  auto s16 = interleave_sample_buffer(view({1024, {}, {pcm16}}), 1024, 2);
  ASSERT_TRUE(s16) << s16.error();
  ASSERT_EQ(s16->size(), 2048u);
  EXPECT_FLOAT_EQ((*s16)[0], -32768.0f / 32767.0f);
  EXPECT_FLOAT_EQ((*s16)[1], 1.0f);

  // Interleaved floats are copied; 8192 bytes for 1024 stereo frames.
  auto f = interleave_sample_buffer(view({1024, {}, {f32_bytes(2048, 0.25f)}}), 1024, 2);
  ASSERT_TRUE(f);
  EXPECT_FLOAT_EQ(f->back(), 0.25f);

  // Planar: L0 R0 L1 R1 ...; a third buffer for two channels is ignored.
  std::vector<std::uint8_t> left(8), right(8), extra(8);
  for (int i = 0; i < 2; ++i) {
    float l = float(i + 1), r = float(-(i + 1)), e = 9;
    std::memcpy(&left[i * 4], &l, 4);
    std::memcpy(&right[i * 4], &r, 4);
    std::memcpy(&extra[i * 4], &e, 4);
  }
  auto planar = interleave_sample_buffer(view({2, {}, {left, right, extra}}), 2, 2);
  ASSERT_TRUE(planar) << planar.error();
  EXPECT_THAT(*planar, ::testing::ElementsAre(1.0f, -1.0f, 2.0f, -2.0f));

  const std::string underivable = "Unable to derive bytes-per-sample from ScreenCaptureKit audio buffer";
  struct Case {
    Owned buffer;
    std::uint32_t frames;
    std::uint8_t channels;
    std::string error;
  };
  const Case cases[] = {
      {{1024, {}, {std::vector<std::uint8_t>(1024 * 2 * 3)}}, 1024, 2, underivable},  // 24-bit
      {{1024, {}, {}}, 1024, 2, underivable},                                         // no buffers
      {{1024, {}, {}, true}, 1024, 2, "Native system audio sample did not carry an AudioBufferList"},
      {{1024, {}, {f32_bytes(2048, 0)}}, 1024, 0, "Native system audio channel count was zero"},
      {{2, {}, {left, right}}, 2, 4, "Expected at least 4 audio buffers for non-interleaved audio, got 2"},
      {{2, {}, {left, std::vector<std::uint8_t>(4)}}, 2, 2,
       "Audio mono sample buffer too short: got 4 bytes, expected at least 8"},
      {{2, {}, {left, {}}}, 2, 2, "Audio mono sample buffer too short: got 0 bytes, expected at least 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(interleave_sample_buffer(view(c.buffer), c.frames, c.channels).error(), c.error);

  EXPECT_EQ(bytes_to_mono_f32(nullptr, 0, 4, 3).error(), "Audio mono sample buffer too short: got 0 bytes, expected at least 12");
  std::vector<std::uint8_t> twelve(12);
  EXPECT_EQ(bytes_to_mono_f32(twelve.data(), 12, 4, 3).error(), "Unsupported mono audio bytes-per-sample value 3");
  EXPECT_EQ(bytes_to_mono_f32(twelve.data(), 12, 0x80000000u, 4).error(), "Audio mono sample length overflow");
}

TEST(SystemAudioStream, RaisesTheRequestAndReportsTheConfig) {
  auto screens = one_display();
  FakeAudio audio;
  audio.script = timed(12, 1024, 8000, 1);
  auto h = start_native_system_audio_stream({std::nullopt, std::nullopt, 0, 0, 0}, screens, audio);
  ASSERT_TRUE(h) << h.error();
  const auto& r = h->ready_report();
  EXPECT_EQ(r.sample_rate, 8000u);
  EXPECT_EQ(r.channels, 1u);
  EXPECT_EQ(r.bitrate_kbps, 32u);
  EXPECT_EQ(r.queue_capacity, 24u);
  EXPECT_EQ(r.first_packet_seq, 0u);
  EXPECT_EQ(r.audio_specific_config, (std::vector<std::uint8_t>{0x15, 0x88, 0x56, 0xE5, 0x00}));
  EXPECT_EQ(r.display_id, 42u);
  EXPECT_EQ(r.source_id, "monitor-0");
  EXPECT_EQ(r.strategy, "fallback_display_order");
  EXPECT_EQ(audio.config.sample_rate, 8000u);
  EXPECT_EQ(audio.config.channels, 1u);
  auto packets = drain(*h, 12);
  ASSERT_EQ(packets.size(), 12u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].sequence, i);
    EXPECT_EQ(packets[i].pts_ns, i * 128'000'000);  // 1024 frames at 8 kHz
    EXPECT_EQ(packets[i].sample_count, 1024u);
    EXPECT_FALSE(packets[i].payload.empty());
  }
  EXPECT_TRUE(h->shutdown());
  EXPECT_TRUE(h->shutdown());  // a second call only sets the flag again
  EXPECT_EQ(audio.streams_alive, 0);
  // The queue is dry and its sender gone.
  EXPECT_EQ(h->recv_timeout(std::chrono::milliseconds(100)).error(), "Native system audio stream channel disconnected");
}

TEST(SystemAudioStream, CutsEvery1024FramesAndReanchorsWhenTheFifoEmpties) {
  auto screens = one_display();
  FakeAudio audio;
  // 480-frame buffers: the FIFO empties exactly after 32 of them (15 packets).
  audio.script = timed(40, 480, 48000, 2, 48000);  // starts at 1 s
  auto h = start_native_system_audio_stream({std::nullopt, std::nullopt, 48000, 128, 2}, screens, audio);
  ASSERT_TRUE(h) << h.error();
  auto packets = drain(*h, 18);
  ASSERT_EQ(packets.size(), 18u);
  for (std::uint64_t i = 0; i < 15; ++i) EXPECT_EQ(packets[i].pts_ns, 1'000'000'000 + i * 21'333'333) << i;
  EXPECT_EQ(packets[15].pts_ns, 1'320'000'000u);  // the 33rd buffer's own time
  EXPECT_EQ(packets[16].pts_ns, 1'320'000'000u + 21'333'333);
}

TEST(SystemAudioStream, ATimeArrivingLateAnchorsBackwards) {
  auto screens = one_display();
  FakeAudio audio;
  audio.script = {{1500, {-1, 48000}, {f32_bytes(1500 * 2, 0.1f)}}};
  auto rest = timed(3, 480, 48000, 2, 480000);  // from 10 s
  audio.script.insert(audio.script.end(), rest.begin(), rest.end());
  auto h = start_native_system_audio_stream({std::nullopt, std::nullopt, 48000, 128, 2}, screens, audio);
  ASSERT_TRUE(h) << h.error();
  auto packets = drain(*h, 2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_FALSE(packets[0].pts_ns);
  // 476 frames were waiting when the first time came: 9,916,666 ns before it.
  EXPECT_EQ(packets[1].pts_ns, 10'000'000'000u - 9'916'666);
}

TEST(SystemAudioStream, FailuresBeforeAndAfterReadiness) {
  auto screens = one_display();
  {
    FakeAudio audio;
    audio.script = {{1024, {0, 48000}, {std::vector<std::uint8_t>(1024 * 2 * 3)}}};  // 24-bit
    auto h = start_native_system_audio_stream({std::nullopt, std::nullopt, 48000, 128, 2}, screens, audio);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), "Unable to derive bytes-per-sample from ScreenCaptureKit audio buffer");
    EXPECT_EQ(audio.streams_alive, 0);
  }
  {
    FakeAudio audio;
    audio.script = timed(3, 1024, 48000, 2);
    audio.script.push_back({1024, {3072, 48000}, {std::vector<std::uint8_t>(1024 * 2 * 3)}});
    audio.script.push_back(timed(1, 1024, 48000, 2, 4096)[0]);  // never reaches the encoder
    auto h = start_native_system_audio_stream({std::nullopt, std::nullopt, 48000, 128, 2}, screens, audio);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(drain(*h, 10).size(), 3u);
    EXPECT_EQ(h->recv_timeout(std::chrono::milliseconds(2000)).error(),
              "Unable to derive bytes-per-sample from ScreenCaptureKit audio buffer");
    EXPECT_TRUE(h->shutdown());
  }
  struct Case {
    std::function<void(FakeAudio&)> set;
    std::string error;
  };
  const Case cases[] = {
      {[](FakeAudio& a) { a.create_error = "no server"; }, "Failed to start ScreenCaptureKit system audio capture: no server"},
      {[](FakeAudio& a) { a.start_error = "refused"; }, "Failed to start ScreenCaptureKit system audio capture: refused"},
  };
  for (const auto& c : cases) {
    FakeAudio audio;
    c.set(audio);
    EXPECT_EQ(start_native_system_audio_stream({}, screens, audio).error(), c.error);
  }
  FakeAudio audio;
  EXPECT_EQ(start_native_system_audio_stream({std::string("window-7"), std::nullopt}, screens, audio).error(),
            "Unable to resolve native capture target from source_id=Some(\"window-7\") monitor_index=None");
  EXPECT_THAT(start_native_system_audio_stream({std::nullopt, std::nullopt, 12345, 128, 2}, screens, audio).error(),
              ::testing::StartsWith("avcodec_open2(aac) failed"));
  FakeScreenCapture none;
  EXPECT_EQ(start_native_system_audio_stream({}, none, audio).error(), "ScreenCaptureKit did not return any displays");
}

TEST(SystemAudioStream, NoAudioTimesOutAndLeavesNoThread) {
  auto screens = one_display();
  FakeAudio audio;  // starts, delivers nothing
  const auto t0 = std::chrono::steady_clock::now();
  auto h = start_native_system_audio_stream({}, screens, audio);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "Native system audio stream did not become ready within 2200 ms");
  EXPECT_GE(took, std::chrono::milliseconds(2200));
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  EXPECT_EQ(audio.streams_alive, 0);
}

TEST(SystemAudioStream, ShutdownCompletesWhileTheQueueIsFullAndNothingIsLost) {
  auto screens = one_display();
  FakeAudio audio;
  audio.endless = true;
  audio.script = timed(1, 1024, 48000, 2);
  auto h = start_native_system_audio_stream({std::nullopt, std::nullopt, 48000, 128, 2}, screens, audio);
  ASSERT_TRUE(h) << h.error();
  // Nobody drains: the callback waits once 24 packets are queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int delivered = audio.delivered;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(audio.delivered - delivered, 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(h->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  EXPECT_EQ(audio.streams_alive, 0);
  auto packets = drain(*h, 100);
  ASSERT_EQ(packets.size(), 24u);
  for (std::size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].sequence, i);
}

TEST(SystemAudioStream, AFailedStopReachesTheConsumer) {
  auto screens = one_display();
  FakeAudio audio;
  audio.script = timed(2, 1024, 48000, 2);
  audio.stop_error = "stuck";
  auto h = start_native_system_audio_stream({std::nullopt, std::nullopt, 48000, 128, 2}, screens, audio);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(drain(*h, 2).size(), 2u);
  EXPECT_TRUE(h->shutdown());
  EXPECT_EQ(h->recv_timeout(std::chrono::milliseconds(500)).error(),
            "Failed to stop ScreenCaptureKit system audio capture: stuck");
}

}  // namespace
