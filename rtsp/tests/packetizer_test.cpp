// RTP packets as the media server receives them: FU-A fragmentation at the
// 1400-byte payload limit, markers, AAC-hbr framing and limits, sequence
// numbers and the timestamp rule.
#include "rtsp/rtsp_publish_session.hpp"
#include "rtsp/tests/capture_stand_in.hpp"

#include <gtest/gtest.h>

namespace np = publisher::native_rtsp_publisher;
namespace h264 = publisher::h264;
namespace na = publisher::native_system_audio_stream;

namespace {

struct Packet {
  std::uint8_t channel;
  bool marker;
  std::uint8_t pt;
  std::uint16_t seq;
  std::uint32_t ts, ssrc;
  std::vector<std::uint8_t> payload;
};

// Collects interleaved frames; can refuse the next write.
class FrameSink : public np::RtspByteStream {
 public:
  std::vector<Packet> packets;
  int fail_after = -1;  // writes allowed before failing
  std::expected<std::size_t, std::string> read_some(std::uint8_t*, std::size_t) override { return 0; }
  std::expected<void, std::string> write_all(const std::uint8_t* d, std::size_t n) override {
    if (fail_after == 0) return std::unexpected(std::string("Broken pipe (os error 32)"));
    if (fail_after > 0) --fail_after;
    EXPECT_EQ(d[0], 0x24);
    const std::size_t len = (std::size_t(d[2]) << 8) | d[3];
    EXPECT_EQ(len + 4, n);
    EXPECT_EQ(d[4], 0x80);
    auto be32 = [&](std::size_t o) { return std::uint32_t(d[o]) << 24 | std::uint32_t(d[o + 1]) << 16 | std::uint32_t(d[o + 2]) << 8 | d[o + 3]; };
    packets.push_back({d[1], (d[5] & 0x80) != 0, std::uint8_t(d[5] & 0x7F), std::uint16_t(d[6] << 8 | d[7]), be32(8),
                       be32(12), std::vector<std::uint8_t>(d + 16, d + n)});
    return {};
  }
  std::expected<void, std::string> shutdown() override { return {}; }
};

struct Fixture {
  FrameSink* sink;
  np::RtspTcpPublisher p;
};

Fixture make(bool audio = true) {
  auto s = std::make_unique<FrameSink>();
  auto* raw = s.get();
  auto p = np::RtspTcpPublisher::over_stream(std::move(s), "rtsp://h/x", 25,
                                             audio ? std::optional<np::RtspAudioTrackConfig>({{0x11, 0x90}, 48000, 128, 2})
                                                   : std::nullopt);
  return {raw, std::move(*p)};
}

h264::H264AccessUnit one_nal(std::size_t nal_bytes) {
  auto u = rtsp_test::synthetic_unit(false, nal_bytes);  // no parameter sets in front
  return u;
}

}  // namespace

TEST(Packetizer, FragmentsLongNalUnitsAtTheLimit) {
  struct Case {
    std::size_t nal;
    std::vector<std::size_t> payloads;  // per packet
  } cases[] = {
      {1400, {1400}},
      {1401, {1400, 4}},                    // 1398 data bytes, then 2
      {1 + 1398 * 3, {1400, 1400, 1400}},   // the third has the end bit
      {1 + 1398 * 3 + 1, {1400, 1400, 1400, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nal);
    auto f = make();
    f.p.video_track.sequence = 7;
    ASSERT_TRUE(f.p.send_video_access_unit(one_nal(c.nal), std::nullopt));
    ASSERT_EQ(f.sink->packets.size(), c.payloads.size());
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      const auto& pk = f.sink->packets[i];
      EXPECT_EQ(pk.payload.size(), c.payloads[i]);
      EXPECT_EQ(pk.seq, 7 + i);
      EXPECT_EQ(pk.channel, 0);
      EXPECT_EQ(pk.pt, 96);
      EXPECT_EQ(pk.ssrc, f.p.video_track.ssrc);
      EXPECT_EQ(pk.marker, i + 1 == c.payloads.size());
      if (c.payloads.size() > 1) {
        EXPECT_EQ(pk.payload[0], (0x41 & 0xE0) | 28);  // NRI of the slice, FU-A
        const std::uint8_t fu = pk.payload[1];
        EXPECT_EQ((fu & 0x80) != 0, i == 0);
        EXPECT_EQ((fu & 0x40) != 0, i + 1 == c.payloads.size());
        EXPECT_EQ(fu & 0x1F, 1);
      } else {
        EXPECT_EQ(pk.payload[0], 0x41);
      }
    }
    // The fragments carry the unit without its header byte, in order.
    if (c.payloads.size() > 1) {
      std::size_t data = 0;
      for (auto& pk : f.sink->packets) data += pk.payload.size() - 2;
      EXPECT_EQ(data, c.nal - 1);
    }
  }
}

TEST(Packetizer, IdrWithParameterSetsSharesOneTimestampAndOneMarker) {
  auto f = make();
  f.p.media_time_origin = 1'000'000'000;
  ASSERT_TRUE(f.p.send_video_access_unit(rtsp_test::synthetic_unit(true, 3000), 1'040'000'000));
  auto& pk = f.sink->packets;
  ASSERT_EQ(pk.size(), 5u);  // SPS, PPS, three fragments
  EXPECT_EQ(pk[0].payload, rtsp_test::synthetic_sps());
  EXPECT_EQ(pk[1].payload, rtsp_test::synthetic_pps());
  for (auto& p : pk) EXPECT_EQ(p.ts, 3600u);
  for (std::size_t i = 0; i < pk.size(); ++i) EXPECT_EQ(pk[i].marker, i == 4);
  EXPECT_EQ(pk[2].payload[0], (0x65 & 0xE0) | 28);

  h264::H264AccessUnit empty;
  empty.annex_b = {1, 2, 3, 4, 5};
  auto r = f.p.send_video_access_unit(empty, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Native RTSP publisher received empty H264 access unit");
}

TEST(Packetizer, TimestampsFollowCaptureTimesAndNeverGoBack) {
  constexpr std::uint64_t ms = 1'000'000;
  struct Step {
    std::optional<std::uint64_t> pts_ms;
    std::uint32_t ts;
  } steps[] = {
      {std::nullopt, 0},      // the first unit without a capture time
      {40, 3600},             // 40 ms at 90 kHz
      {80, 7200},
      {80, 7201},             // not after the previous one: one tick on
      {60, 7202},             // backwards: one tick on
      {2000, 180000},         // a long still screen: real time, however far
      {std::nullopt, 183600}, // no capture time: one frame on
      {2041, 183690},         // capture time again
  };
  np::RtpTrackState t;
  t.timestamp_step = 3600;
  for (const auto& s : steps) {
    const auto got = np::next_rtp_timestamp(t, s.pts_ms ? std::optional(*s.pts_ms * ms) : std::nullopt, 0);
    EXPECT_EQ(got, s.ts) << (s.pts_ms ? *s.pts_ms : 0);
  }
  // No origin: counting from 0 and then by steps.
  np::RtpTrackState u;
  u.timestamp_step = 3000;
  EXPECT_EQ(np::next_rtp_timestamp(u, 5 * ms, std::nullopt), 0u);
  EXPECT_EQ(np::next_rtp_timestamp(u, 6 * ms, std::nullopt), 3000u);
  // The clock wraps as RTP's does, and goes on across the wrap.
  np::RtpTrackState w;
  w.clock_rate = 90000;
  EXPECT_EQ(np::next_rtp_timestamp(w, std::uint64_t(1) << 62, 0), 3282042209u);
  EXPECT_EQ(np::next_rtp_timestamp(w, (std::uint64_t(1) << 62) + 1000 * ms, 0), 3282132209u);
  np::RtpTrackState x;
  x.last_timestamp = 0xFFFFFF00u;
  EXPECT_EQ(np::next_rtp_timestamp(x, 10 * ms, 0), 900u);  // after the wrap, not behind
}

TEST(Packetizer, AudioTimestampsFollowCaptureTimesOnTheVideoClock) {
  auto f = make();
  f.p.media_time_origin = 5'000'000'000;
  na::NativeEncodedAudioPacket a;
  a.payload.assign(341, 0x21);
  a.pts_ns = 5'100'000'000;  // 100 ms after the origin: 4800 at 48 kHz
  ASSERT_TRUE(f.p.send_audio_packet(a));
  a.pts_ns = 5'121'333'333;  // 1024 samples later, in whole nanoseconds
  ASSERT_TRUE(f.p.send_audio_packet(a));
  a.pts_ns = 5'200'000'000;  // a skipped packet leaves a gap of its length
  ASSERT_TRUE(f.p.send_audio_packet(a));
  a.pts_ns.reset();
  ASSERT_TRUE(f.p.send_audio_packet(a));
  auto& pk = f.sink->packets;
  ASSERT_EQ(pk.size(), 4u);
  EXPECT_EQ(pk[0].ts, 4800u);
  EXPECT_EQ(pk[1].ts, 5824u);
  EXPECT_EQ(pk[2].ts, 9600u);
  EXPECT_EQ(pk[3].ts, 10624u);
  for (auto& p : pk) {
    EXPECT_EQ(p.channel, 2);
    EXPECT_EQ(p.pt, 97);
    EXPECT_TRUE(p.marker);
    ASSERT_EQ(p.payload.size(), 345u);
    EXPECT_EQ(p.payload[0], 0x00);
    EXPECT_EQ(p.payload[1], 0x10);
    EXPECT_EQ(p.payload[2], 0x0A);  // 341 << 3
    EXPECT_EQ(p.payload[3], 0xA8);
  }
  EXPECT_EQ(pk[1].seq, std::uint16_t(pk[0].seq + 1));
}

TEST(Packetizer, AudioLimitsAndMissingTrack) {
  struct Case {
    std::size_t bytes;
    std::string error;
  } cases[] = {
      {1396, ""},
      {1397, "AAC RTP payload too large for current interleaved transport limit: 1401 bytes"},
      {9000, "AAC access unit too large for RFC 3640 single-AU header: 9000 bytes"},
  };
  for (const auto& c : cases) {
    auto f = make();
    na::NativeEncodedAudioPacket a;
    a.payload.assign(c.bytes, 1);
    auto r = f.p.send_audio_packet(a);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(f.sink->packets.at(0).payload.size(), 1400u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(f.sink->packets.empty());
      EXPECT_TRUE(f.p.audio_track->last_timestamp);  // the timestamp was taken all the same
    }
  }
  auto v = make(false);
  auto r = v.p.send_audio_packet(na::NativeEncodedAudioPacket{0, 0, std::vector<std::uint8_t>(20, 1), 1024});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Native RTSP publisher attempted to send audio without an audio track");
}

TEST(Packetizer, SequenceNumbersWrapCountPerTrackAndSurviveFailedWrites) {
  auto f = make();
  f.p.video_track.sequence = 65535;
  f.p.audio_track->sequence = 100;
  ASSERT_TRUE(f.p.send_video_access_unit(one_nal(10), std::nullopt));
  ASSERT_TRUE(f.p.send_video_access_unit(one_nal(10), std::nullopt));
  EXPECT_EQ(f.sink->packets[0].seq, 65535);
  EXPECT_EQ(f.sink->packets[1].seq, 0);
  EXPECT_EQ(f.p.audio_track->sequence, 100);

  f.sink->fail_after = 1;  // the second fragment fails
  auto r = f.p.send_video_access_unit(one_nal(3000), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write RTP packet into RTSP TCP session: Broken pipe (os error 32)");
  EXPECT_EQ(f.sink->packets.size(), 3u);
  EXPECT_EQ(f.p.video_track.sequence, 2);  // the failed packet's number is used next

  np::RtpTrackState t;
  FrameSink sink;
  std::vector<std::uint8_t> big(65524, 0);
  auto huge = np::write_interleaved_rtp(sink, t, big, false, 0);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "RTP packet too large for RTSP interleaved framing: 65536");
}

namespace {

// Keeps whole interleaved frames as written.
class RawSink : public np::RtspByteStream {
 public:
  std::vector<std::vector<std::uint8_t>> frames;
  std::expected<std::size_t, std::string> read_some(std::uint8_t*, std::size_t) override { return 0; }
  std::expected<void, std::string> write_all(const std::uint8_t* d, std::size_t n) override {
    frames.emplace_back(d, d + n);
    return {};
  }
  std::expected<void, std::string> shutdown() override { return {}; }
};

std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t o) {
  return std::uint32_t(d[o]) << 24 | std::uint32_t(d[o + 1]) << 16 | std::uint32_t(d[o + 2]) << 8 | d[o + 3];
}

}  // namespace

TEST(SenderReports, MapTheCaptureClockToWallTimeOnEachTrackEveryFiveSeconds) {
  using namespace std::chrono;
  auto sink = std::make_unique<RawSink>();
  auto* raw = sink.get();
  auto p = np::RtspTcpPublisher::over_stream(std::move(sink), "rtsp://h/x", 25,
                                             np::RtspAudioTrackConfig{{0x11, 0x90}, 48000, 128, 2});
  ASSERT_TRUE(p);
  p->media_time_origin = 10'000'000'000;  // capture clock: 10 s
  const steady_clock::time_point now{seconds(12)};
  const system_clock::time_point wall{seconds(1'700'000'000) + milliseconds(250)};
  ASSERT_TRUE(p->maybe_send_sender_reports(now, wall));
  EXPECT_TRUE(raw->frames.empty());  // nothing sent yet, nothing to report

  ASSERT_TRUE(p->send_video_access_unit(one_nal(3000), 10'040'000'000));  // three fragments
  na::NativeEncodedAudioPacket a;
  a.payload.assign(100, 1);
  a.pts_ns = 10'000'000'000;
  ASSERT_TRUE(p->send_audio_packet(a));
  raw->frames.clear();

  ASSERT_TRUE(p->maybe_send_sender_reports(now, wall));
  ASSERT_EQ(raw->frames.size(), 2u);
  struct Want {
    std::uint8_t channel;
    std::uint32_t ssrc, rtp, packets, octets;
  } want[] = {{1, p->video_track.ssrc, 180000, 3, 2999 + 3 * 2},  // 2 s at 90 kHz; FU-A headers count
              {3, p->audio_track->ssrc, 96000, 1, 104}};       // 2 s at 48 kHz; the AU header counts
  std::string cnames[2];
  for (int i = 0; i < 2; ++i) {
    const auto& f = raw->frames[i];
    ASSERT_GE(f.size(), 4u + 28u + 8u);
    EXPECT_EQ(f[0], 0x24);
    EXPECT_EQ(f[1], want[i].channel);
    const std::size_t len = std::size_t(f[2]) << 8 | f[3];
    ASSERT_EQ(len + 4, f.size());
    EXPECT_EQ(len % 4, 0u);
    // SR: V=2, no blocks, PT 200, 6 words after the first.
    EXPECT_EQ(f[4], 0x80);
    EXPECT_EQ(f[5], 200);
    EXPECT_EQ((f[6] << 8 | f[7]), 6);
    EXPECT_EQ(be32(f, 8), want[i].ssrc);
    EXPECT_EQ(be32(f, 12), 1'700'000'000u + 2'208'988'800u);  // NTP seconds since 1900
    EXPECT_EQ(be32(f, 16), 0x40000000u);                      // a quarter second
    EXPECT_EQ(be32(f, 20), want[i].rtp);
    EXPECT_EQ(be32(f, 24), want[i].packets);
    EXPECT_EQ(be32(f, 28), want[i].octets);
    // SDES with the CNAME, padded to the length it gives.
    EXPECT_EQ(f[32], 0x81);
    EXPECT_EQ(f[33], 202);
    EXPECT_EQ((std::size_t(f[34]) << 8 | f[35]) * 4 + 4, f.size() - 32);
    EXPECT_EQ(be32(f, 36), want[i].ssrc);
    EXPECT_EQ(f[40], 1);
    cnames[i].assign(f.begin() + 42, f.begin() + 42 + f[41]);
    EXPECT_EQ(f[42 + f[41]], 0);  // the list ends
  }
  EXPECT_EQ(cnames[0], p->cname);
  EXPECT_EQ(cnames[1], cnames[0]);  // one CNAME binds the tracks for the player's sync

  raw->frames.clear();
  ASSERT_TRUE(p->maybe_send_sender_reports(now + seconds(4), wall + seconds(4)));
  EXPECT_TRUE(raw->frames.empty());
  ASSERT_TRUE(p->maybe_send_sender_reports(now + seconds(5), wall + seconds(5)));
  ASSERT_EQ(raw->frames.size(), 2u);
  EXPECT_EQ(be32(raw->frames[0], 20), 180000u + 5 * 90000u);
  EXPECT_EQ(be32(raw->frames[1], 20), 96000u + 5 * 48000u);
}
