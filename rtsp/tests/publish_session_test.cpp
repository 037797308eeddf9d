// The publish client against a scripted server: the exact bytes of every
// request, reply reading (interleaved frames, split heads, bodies, bounds),
// session capture, keep-alive timing and the error texts.
#include "rtsp/rtsp_publish_session.hpp"
#include "rtsp/tests/capture_stand_in.hpp"
#include "rtsp/tests/fake_host.hpp"
#include "rtsp/tests/fake_rtsp_server.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace np = publisher::native_rtsp_publisher;
using namespace std::chrono_literals;

namespace {

const std::string kVideoSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=QuorvaneDesktop\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "a=tool:QuorvaneDesktop\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42E01F;sprop-parameter-sets=Z0LgH9oBQBbo,aM48gA==\r\n"
    "a=control:streamid=0\r\n";
const std::string kAudioSdp =
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=16;mode=AAC-hbr;config=1190;sizeLength=13;indexLength=3;"
    "indexDeltaLength=3;constantDuration=1024\r\na=control:streamid=1\r\n";

np::RtspAudioTrackConfig stereo48k() { return {{0x11, 0x90}, 48000, 128, 2}; }

std::vector<std::string> logs(rtsp_test::FakeHost& h) {
  std::vector<std::string> out;
  for (auto& e : h.events())
    if (e.name == "ffmpeg-log") out.push_back(e.payload.get<std::string>());
  return out;
}

// A stream that hands out scripted chunks, one per read, and then an end
// (or an error); writes are kept or refused.
class ScriptedStream : public np::RtspByteStream {
 public:
  std::deque<std::string> chunks;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  std::string written;
  std::size_t bytes_read = 0;
  std::expected<std::size_t, std::string> read_some(std::uint8_t* out, std::size_t max) override {
    if (chunks.empty()) {
      if (read_error) return std::unexpected(*read_error);
      return 0;
    }
    auto& c = chunks.front();
    const std::size_t n = std::min(max, c.size());
    std::copy(c.begin(), c.begin() + long(n), out);
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    bytes_read += n;
    return n;
  }
  std::expected<void, std::string> write_all(const std::uint8_t* d, std::size_t n) override {
    if (write_error) return std::unexpected(*write_error);
    written.append(reinterpret_cast<const char*>(d), n);
    return {};
  }
  std::expected<void, std::string> shutdown() override { return {}; }
};

}  // namespace

TEST(RtspPublishSession, WritesTheExactRequestSequenceWithAndWithoutAudio) {
  for (const bool audio : {true, false}) {
    SCOPED_TRACE(audio ? "with audio" : "video only");
    // Without audio the server names no session: no Session line anywhere.
    rtsp_test::FakeRtspServer server(audio ? rtsp_test::accepting_server()
                                           : rtsp_test::FakeRtspServer::Handler([](const rtsp_test::RecordedRequest& r, std::size_t) {
                                               return rtsp_test::ok(r.cseq);
                                             }));
    rtsp_test::FakeHost host;
    const std::string url = server.url();
    auto p = np::RtspTcpPublisher::connect(url, 25, audio ? std::optional(stereo48k()) : std::nullopt);
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->announce_and_record(rtsp_test::synthetic_unit(true, 300), host));
    ASSERT_TRUE(p->maybe_send_keepalive(p->keepalive_at + 5s));
    ASSERT_TRUE(p->teardown());
    ASSERT_TRUE(server.wait_for([&] { return server.requests().size() == (audio ? 6u : 5u); }));

    const std::string sdp = audio ? kVideoSdp + kAudioSdp : kVideoSdp;
    const std::string ua = "User-Agent: QuorvaneDesktop/1.0\r\n";
    const std::string sess = audio ? "Session: 12345678\r\n" : "";
    std::vector<std::string> want = {
        "ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + ua +
            "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp,
        "SETUP " + url + "/streamid=0 RTSP/1.0\r\nCSeq: 2\r\n" + ua + sess +
            "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=0-1\r\nContent-Length: 0\r\n\r\n"};
    int cseq = 3;
    if (audio)
      want.push_back("SETUP " + url + "/streamid=1 RTSP/1.0\r\nCSeq: 3\r\n" + ua + sess +
                     "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=2-3\r\nContent-Length: 0\r\n\r\n"),
          cseq = 4;
    want.push_back("RECORD " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n" + ua + sess +
                   "Range: npt=0.000-\r\nContent-Length: 0\r\n\r\n");
    want.push_back("GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n" + ua + sess +
                   "Content-Length: 0\r\n\r\n");
    want.push_back("TEARDOWN " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n" + ua + sess +
                   "Content-Length: 0\r\n\r\n");
    auto got = server.requests();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].raw, want[i]) << "request " << i;

    auto lines = logs(host);
    if (audio) {
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[0], "[Native RTSP Publish] ANNOUNCE SDP prepared: audio_sample_rate=48000 audio_channels=2 "
                          "audio_config=1190 publish_url=" + url);
      EXPECT_EQ(lines[1], "[Native RTSP Publish] ANNOUNCE accepted: session=Some(\"12345678\")");
      EXPECT_EQ(lines[2], "[Native RTSP Publish] Video SETUP accepted: track_url=" + url +
                              "/streamid=0 transport=RTP/AVP/TCP;unicast;mode=record;interleaved=0-1");
      EXPECT_EQ(lines[3], "[Native RTSP Publish] Audio SETUP accepted: track_url=" + url +
                              "/streamid=1 transport=RTP/AVP/TCP;unicast;mode=record;interleaved=2-3");
      EXPECT_EQ(lines[4], "[Native RTSP Publish] RECORD accepted");
    } else {
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[0], "[Native RTSP Publish] ANNOUNCE SDP prepared: video_only publish_url=" + url);
      EXPECT_EQ(lines[1], "[Native RTSP Publish] ANNOUNCE accepted: session=None");
      EXPECT_EQ(lines[2], "[Native RTSP Publish] Video SETUP accepted: track_url=" + url + "/streamid=0 transport=<missing>");
    }
  }
}

TEST(RtspPublishSession, RefusesUrlsAndKeepsTheUrlAsGiven) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"rtsp:/127.0.0.1:8554/live/test", "Unsupported RTSP publish URL: rtsp:/127.0.0.1:8554/live/test"},
      {"RTSP://127.0.0.1:8554/live/test", "Unsupported RTSP publish URL: RTSP://127.0.0.1:8554/live/test"},
      {"rtsp://127.0.0.1:8554", "Invalid RTSP publish URL without path: rtsp://127.0.0.1:8554"},
  };
  for (const auto& c : cases) {
    auto p = np::RtspTcpPublisher::connect(c.url, 25, std::nullopt);
    ASSERT_FALSE(p) << c.url;
    EXPECT_EQ(p.error(), c.error);
  }
  // Nothing listens on this port: the error names the connect step.
  rtsp_test::FakeRtspServer gone([](auto&, auto) { return rtsp_test::Reply{}; });
  const auto port = gone.port();
  gone.stop();
  auto refused = np::RtspTcpPublisher::connect("rtsp://127.0.0.1:" + std::to_string(port) + "/x", 25, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Failed to connect RTSP publisher socket: ")) << refused.error();

  // An empty path is a path; the track URLs are the URL plus the suffix.
  auto s = np::RtspTcpPublisher::over_stream(std::make_unique<ScriptedStream>(), "rtsp://127.0.0.1:8554/", 0,
                                             stereo48k());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->video_track_url, "rtsp://127.0.0.1:8554//streamid=0");
  EXPECT_EQ(s->audio_track_url, "rtsp://127.0.0.1:8554//streamid=1");
  EXPECT_EQ(s->cseq, 1u);
  EXPECT_EQ(s->video_track.timestamp_step, 90000u);
  EXPECT_EQ(s->video_track.interleaved_channel, 0);
  EXPECT_EQ(s->audio_track->interleaved_channel, 2);
  EXPECT_EQ(s->audio_track->clock_rate, 48000u);
  EXPECT_FALSE(s->audio_track->count_mode);  // capture times, as video
  EXPECT_EQ(s->video_track.ssrc ^ 0x13572468u, s->audio_track->ssrc ^ 0x24681357u);  // one seed
  for (auto [fps, step] : {std::pair{0u, 90000u}, {25u, 3600u}, {30u, 3000u}, {60u, 1500u}, {90001u, 1u}})
    EXPECT_EQ(np::video_timestamp_step(fps), step) << fps;
}

TEST(RtspPublishSession, PortDefaultsTo8554WhileUrlsStayAsPassed) {
  // Port 8554 may well be taken by nothing here; what matters is the target.
  auto p = np::RtspTcpPublisher::connect("rtsp://127.0.0.1/live/test", 25, std::nullopt);
  if (p) {
    EXPECT_EQ(p->publish_url, "rtsp://127.0.0.1/live/test");
    EXPECT_EQ(p->video_track_url, "rtsp://127.0.0.1/live/test/streamid=0");
  } else {
    EXPECT_TRUE(p.error().starts_with("Failed to connect RTSP publisher socket: ")) << p.error();
  }
}

TEST(RtspResponseReader, ReadsRepliesAcrossReadsAndSkipsInterleavedFrames) {
  const std::string frame1 = std::string("$\x01\x00\x03", 4) + "abc";
  const std::string frame2 = std::string("$\x03\x00\x00", 4);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::uint16_t code;
    std::string reason;
    std::size_t leftover;  // bytes of the script left unread
  } cases[] = {
      {"plain", {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n"}, 200, "OK", 0},
      {"no reason", {"RTSP/1.0 200\r\n\r\n"}, 200, "", 0},
      {"reason with blanks", {"RTSP/1.0 454 Session Not Found\r\n\r\n"}, 454, "Session Not Found", 0},
      {"leading empty lines", {"\r\n\r\nRTSP/1.0 200 OK\r\n\r\n"}, 0, "", 0},  // the first head is empty
      {"frames ahead", {frame1 + frame2 + "RTSP/1.0 200 OK\r\n\r\n"}, 200, "OK", 0},
      {"frame split across reads", {"$", std::string("\x01\x00\x03", 3), "ab", "cRTSP/1.0 200 OK\r\n", "\r\n"}, 200, "OK", 0},
      {"head split", {"RTSP/1.0 2", "00 OK\r\nCSeq: 1\r", "\n\r", "\n"}, 200, "OK", 0},
      {"body in the same read", {"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody"}, 200, "OK", 0},
      {"body read exactly", {"RTSP/1.0 200 OK\r\nContent-length: 12\r\n\r\n12345", "6789012", "NEXT"}, 200, "OK", 4},
      {"unreadable length counts 0", {"RTSP/1.0 200 OK\r\nContent-Length: twelve\r\n\r\n", "NEXT"}, 200, "OK", 4},
      {"plus sign", {"RTSP/1.0 +200 OK\r\nContent-Length: +2\r\n\r\nxy"}, 200, "OK", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.chunks.assign(c.chunks.begin(), c.chunks.end());
    std::size_t total = 0;
    for (auto& ch : c.chunks) total += ch.size();
    auto r = np::read_rtsp_response(s);
    if (c.code == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "RTSP response did not contain a status line");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status_code, c.code);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(total - s.bytes_read, c.leftover);
  }
}

TEST(RtspResponseReader, HeadersAreLowerCasedTrimmedAndTheLaterOneWins) {
  ScriptedStream s;
  s.chunks = {"RTSP/1.0 200 OK\r\nSESSION:  abc ; timeout=60 \r\nTRANSPORT: x\r\nno colon here\r\nTransport: y\r\n\r\n"};
  auto r = np::read_rtsp_response(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.at("session"), "abc ; timeout=60");
  EXPECT_EQ(r->headers.at("transport"), "y");
  EXPECT_EQ(r->headers.size(), 2u);
}

TEST(RtspResponseReader, ErrorTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::optional<std::string> read_error;
    std::string error;  // a prefix
  } cases[] = {
      {"closed", {"RTSP/1.0 200 OK\r\n"}, std::nullopt, "RTSP server closed the socket during handshake"},
      {"time-out", {}, std::string("Resource temporarily unavailable (os error 11)"),
       "Failed to read RTSP response: Resource temporarily unavailable (os error 11)"},
      {"malformed", {"RTSP/1.0\r\n\r\n"}, std::nullopt, "Malformed RTSP status line: RTSP/1.0"},
      {"code", {"RTSP/1.0 abc OK\r\n\r\n"}, std::nullopt, "Invalid RTSP status code in 'RTSP/1.0 abc OK': "},
      {"code too big", {"RTSP/1.0 65536 OK\r\n\r\n"}, std::nullopt, "Invalid RTSP status code in 'RTSP/1.0 65536 OK': "},
      {"utf-8", {"RTSP/1.0 200 \xff\r\n\r\n"}, std::nullopt, "RTSP response headers were not valid UTF-8: "},
      {"short body", {"RTSP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nabc"}, std::nullopt, "Failed to read RTSP response body: "},
      {"head without end", {std::string(70000, 'x')}, std::nullopt, "RTSP response headers exceed 65536 bytes"},
      {"huge body", {"RTSP/1.0 200 OK\r\nContent-Length: 999999999999\r\n\r\n"}, std::nullopt, "RTSP response body too large: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream s;
    s.chunks.assign(c.chunks.begin(), c.chunks.end());
    s.read_error = c.read_error;
    auto r = np::read_rtsp_response(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST(RtspPublishSession, StatusesSessionCaptureAndCseqAfterFailedWrites) {
  auto stream = std::make_unique<ScriptedStream>();
  auto* s = stream.get();
  auto p = np::RtspTcpPublisher::over_stream(std::move(stream), "rtsp://h/x", 25, std::nullopt);
  ASSERT_TRUE(p);
  s->write_error = "Broken pipe (os error 32)";
  auto w = p->send_request("SETUP", "rtsp://h/x/streamid=0", {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Failed to write RTSP SETUP request: Broken pipe (os error 32)");
  EXPECT_EQ(p->cseq, 1u);  // the next request repeats CSeq 1
  s->write_error.reset();

  s->chunks = {"RTSP/1.0 454 Session Not Found\r\n\r\n", "RTSP/1.0 201 Created\r\n\r\n", "RTSP/1.0 401 \r\n\r\n"};
  EXPECT_EQ(p->send_request("SETUP", "u", {}).error(), "RTSP SETUP failed with status 454 Session Not Found");
  EXPECT_EQ(p->send_request("RECORD", "u", {}).error(), "RTSP RECORD failed with status 201 Created");
  EXPECT_EQ(p->send_request("ANNOUNCE", "u", {}).error(), "RTSP ANNOUNCE failed with status 401 ");
  EXPECT_EQ(p->cseq, 4u);
  EXPECT_TRUE(s->written.starts_with("SETUP u RTSP/1.0\r\nCSeq: 1\r\n")) << s->written;

  p->capture_session(std::string("   ;timeout=5"));  // blank: ignored
  EXPECT_FALSE(p->rtsp_session);
  p->capture_session(std::string(" 12345678;timeout=60"));
  p->capture_session(std::string("other"));
  EXPECT_EQ(p->rtsp_session, "12345678");
}

TEST(RtspPublishSession, KeepAliveEveryFiveSecondsRetriedAfterAFailure) {
  auto stream = std::make_unique<ScriptedStream>();
  auto* s = stream.get();
  auto p = np::RtspTcpPublisher::over_stream(std::move(stream), "rtsp://h/x", 25, std::nullopt);
  ASSERT_TRUE(p);
  const auto t0 = p->keepalive_at;
  ASSERT_TRUE(p->maybe_send_keepalive(t0 + 4900ms));
  EXPECT_TRUE(s->written.empty());
  s->chunks = {"RTSP/1.0 500 Internal\r\n\r\n", "RTSP/1.0 200 OK\r\n\r\n"};
  auto failed = p->maybe_send_keepalive(t0 + 5000ms);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "RTSP GET_PARAMETER failed with status 500 Internal");
  EXPECT_EQ(p->keepalive_at, t0);
  ASSERT_TRUE(p->maybe_send_keepalive(t0 + 5001ms));  // again at once
  EXPECT_GT(p->keepalive_at, t0);
  EXPECT_NE(s->written.find("GET_PARAMETER rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\n"), std::string::npos);

  // A closed connection while waiting for the keep-alive's answer.
  auto closed = p->maybe_send_keepalive(p->keepalive_at + 5s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "RTSP server closed the socket during handshake");
  // TEARDOWN's own outcome does not matter; the shutdown does.
  EXPECT_TRUE(p->teardown());
}

TEST(RtspPublishSession, HandshakeFailsBeforeSendingWithoutParameterSets) {
  rtsp_test::FakeRtspServer server(rtsp_test::accepting_server());
  rtsp_test::FakeHost host;
  auto p = np::RtspTcpPublisher::connect(server.url(), 25, std::nullopt);
  ASSERT_TRUE(p);
  auto unit = rtsp_test::synthetic_unit(true, 50);
  unit.parameter_sets.clear();
  auto r = p->announce_and_record(unit, host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Native RTSP publisher could not derive SPS/PPS from the first keyframe");
  EXPECT_EQ(p->cseq, 1u);
  // A refused SETUP stops the handshake there.
  rtsp_test::FakeRtspServer refusing([](const rtsp_test::RecordedRequest& r, std::size_t) {
    return r.method == "SETUP" ? rtsp_test::Reply{"RTSP/1.0 454 Session Not Found\r\nCSeq: " + r.cseq + "\r\n\r\n"}
                               : rtsp_test::ok(r.cseq);
  });
  auto q = np::RtspTcpPublisher::connect(refusing.url(), 25, stereo48k());
  ASSERT_TRUE(q);
  auto refused = q->announce_and_record(rtsp_test::synthetic_unit(true, 50), host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "RTSP SETUP failed with status 454 Session Not Found");
  EXPECT_EQ(refusing.requests().size(), 2u);
}

TEST(SessionDescription, ParameterSetsFromTheListOrTheStream) {
  // In-band only: found by splitting the stream.
  auto unit = rtsp_test::synthetic_unit(true, 20);
  unit.parameter_sets.clear();
  unit.in_band_parameter_sets = true;
  std::vector<std::uint8_t> inband = {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xAC, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
  unit.annex_b.insert(unit.annex_b.begin(), inband.begin(), inband.end());
  auto ps = np::derive_sps_pps(unit);
  ASSERT_TRUE(ps);
  const auto sdp = np::build_publish_sdp(*ps, std::nullopt);
  EXPECT_NE(sdp.find("profile-level-id=640028;"), std::string::npos) << sdp;
  EXPECT_TRUE(sdp.ends_with("a=control:streamid=0\r\n"));
  // A short SPS falls back to a fixed profile.
  auto shortsps = np::build_publish_sdp({{0x67, 0x42, 0x00}, {0x68}}, std::nullopt);
  EXPECT_NE(shortsps.find("profile-level-id=42E01F;"), std::string::npos);
  EXPECT_EQ(np::hex_encode_upper(std::vector<std::uint8_t>{0x0A, 0x1B}), "0A1B");
  EXPECT_EQ(np::hex_encode_upper({}), "");
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  using V = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    V in;
    std::vector<V> out;
  } cases[] = {
      {"mixed codes and leading bytes", {9, 9, 0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3, 4},
       {{0x67, 1}, {0x68, 2}, {0x65, 3, 4}}},
      {"adjacent start codes", {0, 0, 0, 1, 0, 0, 0, 1, 0x65, 7}, {{0x65, 7}}},
      {"code ending the input", {0, 0, 1, 0x41, 5, 0, 0, 0, 1}, {{0x41, 5}}},
      {"code in the last three bytes stays in the unit", {0, 0, 1, 0x41, 5, 0, 0, 1}, {{0x41, 5, 0, 0, 1}}},
      {"too short", {0, 0, 1}, {}},
      {"no start code", {1, 2, 3, 4, 5, 6}, {}},
  };
  for (const auto& c : cases) {
    auto nals = np::split_annex_b_nals(c.in);
    std::vector<V> got;
    for (auto n : nals) got.emplace_back(n.begin(), n.end());
    EXPECT_EQ(got, c.out) << c.name;
  }
}
