#include "sidecars/media_server/config.hpp"
#include "sidecars/media_server/wire.hpp"

#include <gtest/gtest.h>

using namespace media_server::wire;

TEST(MediaServerWire, RequestsArriveWholeOrNotAtAll) {
  const std::string req =
      "ANNOUNCE rtsp://127.0.0.1:8554/live/t RTSP/1.0\r\nCSeq: 2\r\ncontent-length: 5\r\nX:  y \r\n\r\nhello"
      "OPTIONS * RTSP/1.0\r\n\r\n";
  // Every cut before the end of the first request is incomplete.
  for (std::size_t cut = 0; cut < req.find("OPTIONS"); ++cut)
    ASSERT_EQ(parse_request(std::string_view(req).substr(0, cut)).status, Status::Incomplete) << cut;
  auto p = parse_request(req);
  ASSERT_EQ(p.status, Status::Done);
  EXPECT_EQ(p.consumed, req.find("OPTIONS"));
  EXPECT_EQ(p.request.method, "ANNOUNCE");
  EXPECT_EQ(p.request.body, "hello");
  EXPECT_EQ(p.request.header("CONTENT-LENGTH"), "5");
  EXPECT_EQ(p.request.header("x"), "y");

  for (const std::string& bad : std::vector<std::string>{"GET / HTTP/1.1\r\n\r\n", "OPTIONS\r\n\r\n", "OPTIONS * RTSP/1.0\r\nnocolon\r\n\r\n",
                          "OPTIONS * RTSP/1.0\r\nContent-Length: -1\r\n\r\n",
                          "OPTIONS * RTSP/1.0\r\nContent-Length: 70000\r\n\r\n", std::string(9000, 'A')})
    EXPECT_EQ(parse_request(bad).status, Status::Bad) << bad.substr(0, 40);
  std::string many = "OPTIONS * RTSP/1.0\r\n";
  for (int i = 0; i < 65; ++i) many += "H: v\r\n";
  EXPECT_EQ(parse_request(many + "\r\n").status, Status::Bad);
}

TEST(MediaServerWire, InterleavedFrames) {
  EXPECT_FALSE(parse_frame("$\x01\x00"));
  EXPECT_FALSE(parse_frame(std::string_view("$\x01\x00\x03" "ab", 6)));
  auto f = parse_frame(std::string_view("$\x03\x00\x02" "abX", 7));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->channel, 3);
  EXPECT_EQ(f->payload, "ab");
  EXPECT_EQ(f->consumed, 6u);
}

TEST(MediaServerWire, TransportAlternatives) {
  auto t = parse_transport("RTP/AVP/TCP;unicast;interleaved=0-1;mode=record");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->tcp);
  EXPECT_TRUE(t->record);
  EXPECT_EQ(t->interleaved, (std::pair{0, 1}));
  t = parse_transport("RTP/AVP;unicast;client_port=5000-5001");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->tcp);
  EXPECT_EQ(t->client_port, (std::pair{5000, 5001}));
  // The first usable alternative wins; unusable ones are skipped.
  t = parse_transport("RAW/RAW/UDP;unicast, RTP/AVP/TCP;interleaved=4");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->interleaved, (std::pair{4, 5}));
  EXPECT_TRUE(parse_transport("RTP/AVP;multicast")->multicast);
  for (auto bad : {"", "RTP/AVP/TCP;interleaved=300-301", "RTP/AVP;client_port=70000-70001", "RTP/AVP;client_port=x",
                   "RTP/AVP;client_port=65535"})
    EXPECT_FALSE(parse_transport(bad)) << bad;
}

TEST(MediaServerWire, SdpTracksAndPaths) {
  auto tracks = parse_sdp_tracks(
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:95 X/1\r\na=rtpmap:96 H264/90000\r\na=control:streamid=0\r\n"
      "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/32000/2\r\na=control:rtsp://h/live/t/a\r\n");
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].media, "video");
  EXPECT_EQ(tracks[0].codec, "H264");
  EXPECT_EQ(tracks[0].control, "streamid=0");
  EXPECT_EQ(tracks[1].codec, "MPEG4-GENERIC");
  EXPECT_EQ(tracks[0].clock_rate, 90000u);
  EXPECT_EQ(tracks[1].clock_rate, 32000u);
  EXPECT_EQ(parse_sdp_tracks("m=audio 0 RTP/AVP 0\na=rtpmap:0 PCMU/x\n").at(0).clock_rate, 0u);
  std::string many;
  for (int i = 0; i < 20; ++i) many += "m=video 0 RTP/AVP 96\n";
  EXPECT_EQ(parse_sdp_tracks(many).size(), 8u);

  std::string auth;
  EXPECT_EQ(url_path("rtsp://10.0.0.1:8554//live/t/", &auth), "live/t");
  EXPECT_EQ(auth, "10.0.0.1:8554");
  EXPECT_EQ(url_path("rtsp://h:1"), std::nullopt);
  EXPECT_EQ(url_path("*"), std::nullopt);
  EXPECT_EQ(split_app_stream("live/a/b"), (std::pair<std::string, std::string>{"live", "a/b"}));
  EXPECT_EQ(split_app_stream("live"), std::nullopt);
  EXPECT_EQ(split_app_stream("/x"), std::nullopt);
}

TEST(MediaServerWire, DescriptionNamesTheAddressThePlayerReached) {
  struct Case {
    std::string in, address;
    bool v6;
    std::string out;
  } cases[] = {
      {"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
       "c=IN IP4 127.0.0.1\r\n",
       "10.231.0.1", false,
       "v=0\r\no=- 0 0 IN IP4 10.231.0.1\r\ns=x\r\nc=IN IP4 10.231.0.1\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
       "c=IN IP4 10.231.0.1\r\n"},
      // Bare line ends, IPv6, a last line without an end; other lines untouched.
      {"o=user 12 34 IN IP4 ::1\nc=IN IP4 127.0.0.1\na=x:c=IN", "fe80::1", true,
       "o=user 12 34 IN IP6 fe80::1\nc=IN IP6 fe80::1\na=x:c=IN"},
      {"o=short\r\n", "10.0.0.1", false, "o=short\r\n"},  // not an origin line it can read
      {"", "10.0.0.1", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sdp_for_address(c.in, c.address, c.v6), c.out) << c.in;
}

TEST(MediaServerWire, SenderReportTimes) {
  std::string sr = {char(0x80), char(200), 0, 6};
  for (std::uint32_t v : {0x11223344u, 0xE1000000u, 0x40000000u, 123456u, 7u, 900u})
    for (int i = 3; i >= 0; --i) sr.push_back(char(v >> (8 * i)));
  auto r = parse_sender_report(sr + "sdes after it");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ssrc, 0x11223344u);
  EXPECT_EQ(r->ntp, 0xE100000040000000ull);
  EXPECT_EQ(r->rtp, 123456u);
  EXPECT_FALSE(parse_sender_report(sr.substr(0, 27)));
  std::string rr = sr;
  rr[1] = char(201);  // a receiver report
  EXPECT_FALSE(parse_sender_report(rr));
  std::string v1 = sr;
  v1[0] = 0x40;
  EXPECT_FALSE(parse_sender_report(v1));
}

TEST(MediaServerWire, HttpHeadAndQuery) {
  auto t = parse_http_head("GET /index/api/getMediaList?secret=a%2Db&app=live&stream=a%2Fb&&flag HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/index/api/getMediaList");
  EXPECT_EQ(t->get("secret"), "a-b");
  EXPECT_EQ(t->get("stream"), "a/b");
  EXPECT_EQ(t->get("flag"), "");
  EXPECT_EQ(t->get("none"), std::nullopt);
  for (auto bad : {"GET /x?a=%zz HTTP/1.1\r\n", "GET x HTTP/1.1\r\n", "GET /x RTSP/1.0\r\n", "GET /x%4 HTTP/1.1\r\n", "nothing"})
    EXPECT_FALSE(parse_http_head(bad)) << bad;
}

TEST(MediaServerConfig, FileAndOptions) {
  auto c = media_server::parse_config("; c\n[api]\nsecret = s3 \n[http]\nport=1\n[rtsp]\nport=9\nrtp_port=30000\nother=1\n");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->secret, "s3");
  EXPECT_EQ(c->http_port, 1);
  EXPECT_EQ(c->rtsp_port, 9);
  EXPECT_EQ(c->rtp_port, 30000);
  EXPECT_EQ(media_server::parse_config("[api]\nsecret=\n").error(), "[api] secret is missing");
  EXPECT_FALSE(media_server::parse_config("[api]\nsecret=x\n[rtsp]\nport=70000\n"));
  EXPECT_FALSE(media_server::parse_config("[api]\nsecret=x\n[rtsp]\nrtp_port=30001\n"));
  auto o = media_server::parse_options({"-c", "/c.ini", "--log-dir", "/l", "-l", "0", "-m", "3"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->config, "/c.ini");
  EXPECT_EQ(o->log_level, 0);
  EXPECT_EQ(o->log_days, 3);
  EXPECT_FALSE(media_server::parse_options({"-c"}));
  EXPECT_FALSE(media_server::parse_options({"-x", "1"}));
  EXPECT_FALSE(media_server::parse_options({}));
}
