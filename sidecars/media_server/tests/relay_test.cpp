// The relay over loopback, spoken to byte by byte as a publisher and players
// would: what goes in on the publisher's channels comes out unchanged on each
// player's, over interleaved TCP and over UDP, and the API follows along.
#include "sidecars/media_server/server.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include <poll.h>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

const std::string kSecret = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
const std::string kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=control:streamid=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/32000/2\r\na=control:streamid=1\r\n";

media_server::Config config(std::chrono::milliseconds session_timeout = std::chrono::seconds(60)) {
  media_server::Config c{kSecret, "127.0.0.1", 0, "127.0.0.1", 0, 0};
  c.session_timeout = session_timeout;
  return c;
}

struct Relay {
  asio::io_context io{1};
  media_server::Server server;
  std::thread thread;
  explicit Relay(media_server::Config c = config()) : server(io, std::move(c), {}) {
    auto r = server.start();
    EXPECT_TRUE(r) << r.error();
    thread = std::thread([this] { io.run(); });
  }
  ~Relay() {
    asio::post(io, [this] {
      server.stop();
      io.stop();
    });
    thread.join();
  }
  std::string url(const std::string& path) { return "rtsp://127.0.0.1:" + std::to_string(server.rtsp_port()) + "/" + path; }

  nlohmann::json api(const std::string& target) {
    asio::io_context c;
    tcp::socket s(c);
    s.connect({asio::ip::make_address("127.0.0.1"), server.api_port()});
    asio::write(s, asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string all;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(all), ec);
    auto body = all.find("\r\n\r\n");
    EXPECT_NE(body, std::string::npos) << all;
    EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
    return nlohmann::json::parse(all.substr(body + 4));
  }
  nlohmann::json list(const std::string& q = "") { return api("/index/api/getMediaList?secret=" + kSecret + q); }
  nlohmann::json players(const std::string& app, const std::string& stream) {
    return api("/index/api/getMediaPlayerList?secret=" + kSecret + "&schema=rtsp&vhost=__defaultVhost__&app=" + app +
               "&stream=" + stream);
  }
};

struct Client {
  asio::io_context io;
  tcp::socket s{io};
  std::string buf;
  int cseq = 0;
  std::string session;
  explicit Client(std::uint16_t port) { s.connect({asio::ip::make_address("127.0.0.1"), port}); }

  struct Reply {
    int code = 0;
    std::string head, body;
  };
  Reply request(const std::string& method, const std::string& url, std::string headers = {}, const std::string& body = {}) {
    std::string r = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + headers;
    if (!session.empty()) r += "Session: " + session + "\r\n";
    if (!body.empty()) r += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    asio::write(s, asio::buffer(r + "\r\n" + body));
    return read_reply();
  }
  Reply read_reply() {
    boost::system::error_code ec;
    auto n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
    if (ec) return {};
    Reply r;
    r.head = buf.substr(0, n);
    buf.erase(0, n);
    r.code = std::stoi(r.head.substr(9, 3));
    EXPECT_NE(r.head.find("CSeq: " + std::to_string(cseq) + "\r\n"), std::string::npos) << r.head;
    if (auto cl = r.head.find("Content-Length: "); cl != std::string::npos) {
      const std::size_t len = std::stoul(r.head.substr(cl + 16));
      if (buf.size() < len) asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(len - buf.size()));
      r.body = buf.substr(0, len);
      buf.erase(0, len);
    }
    if (auto sp = r.head.find("Session: "); sp != std::string::npos)
      session = r.head.substr(sp + 9, r.head.find_first_of(";\r", sp + 9) - sp - 9);
    return r;
  }
  void send_frame(std::uint8_t channel, const std::string& payload) {
    std::string f = {'$', char(channel), char(payload.size() >> 8), char(payload.size() & 0xff)};
    asio::write(s, asio::buffer(f + payload));
  }
  std::pair<int, std::string> read_frame() {
    if (buf.size() < 4) asio::read(s, asio::dynamic_buffer(buf), asio::transfer_at_least(4 - buf.size()));
    EXPECT_EQ(buf[0], '$');
    const std::size_t len = (std::uint8_t(buf[2]) << 8) | std::uint8_t(buf[3]);
    if (buf.size() < 4 + len) asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(4 + len - buf.size()));
    std::pair<int, std::string> out{std::uint8_t(buf[1]), buf.substr(4, len)};
    buf.erase(0, 4 + len);
    return out;
  }
  bool closed_by_peer() {
    boost::system::error_code ec;
    char c;
    s.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

std::unique_ptr<Client> publish(Relay& r, const std::string& path) {
  auto p = std::make_unique<Client>(r.server.rtsp_port());
  EXPECT_EQ(p->request("ANNOUNCE", r.url(path), "", kSdp).code, 200);
  EXPECT_EQ(p->request("SETUP", r.url(path) + "/streamid=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n").code, 200);
  EXPECT_EQ(p->request("SETUP", r.url(path) + "/streamid=1", "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n").code, 200);
  EXPECT_EQ(p->request("RECORD", r.url(path), "Range: npt=0.000-\r\n").code, 200);
  return p;
}

}  // namespace

TEST(MediaServerRelay, PacketsReachTcpAndUdpPlayersUnchanged) {
  Relay relay;
  EXPECT_EQ(relay.list()["data"].size(), 0u);
  auto pub = publish(relay, "live/t");
  auto listed = relay.list("&schema=rtsp&app=live&stream=t");
  ASSERT_EQ(listed["code"], 0);
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["vhost"], "__defaultVhost__");
  EXPECT_EQ(listed["data"][0]["tracks"][1]["codec_id_name"], "AAC");
  EXPECT_EQ(relay.list("&schema=rtsp&app=live&stream=other")["data"].size(), 0u);

  Client tcp_player(relay.server.rtsp_port());
  auto d = tcp_player.request("DESCRIBE", relay.url("live/t"), "Accept: application/sdp\r\n");
  ASSERT_EQ(d.code, 200);
  EXPECT_EQ(d.body, kSdp);
  EXPECT_NE(d.head.find("Content-Base: " + relay.url("live/t") + "/\r\n"), std::string::npos);
  // Channels of the player's choosing for the audio track only.
  auto s = tcp_player.request("SETUP", relay.url("live/t") + "/streamid=1", "Transport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n");
  ASSERT_EQ(s.code, 200);
  EXPECT_NE(s.head.find("Transport: RTP/AVP/TCP;unicast;interleaved=6-7\r\n"), std::string::npos);
  ASSERT_EQ(tcp_player.request("PLAY", relay.url("live/t") + "/").code, 200);

  asio::io_context uio;
  udp::socket rtp(uio, {asio::ip::make_address("127.0.0.1"), 0}), rtcp(uio, {asio::ip::make_address("127.0.0.1"), 0});
  Client udp_player(relay.server.rtsp_port());
  ASSERT_EQ(udp_player.request("DESCRIBE", relay.url("live/t")).code, 200);
  s = udp_player.request("SETUP", relay.url("live/t") + "/streamid=0",
                         "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.local_endpoint().port()) + "-" +
                             std::to_string(rtcp.local_endpoint().port()) + "\r\n");
  ASSERT_EQ(s.code, 200);
  const auto [sp0, sp1] = relay.server.udp_ports(0);
  EXPECT_NE(s.head.find("server_port=" + std::to_string(sp0) + "-" + std::to_string(sp1)), std::string::npos) << s.head;
  ASSERT_EQ(udp_player.request("PLAY", relay.url("live/t")).code, 200);

  auto pl = relay.players("live", "t");
  ASSERT_EQ(pl["data"].size(), 2u);
  EXPECT_EQ(pl["data"][0]["peer_ip"], "127.0.0.1");
  EXPECT_EQ(relay.list("&app=live&stream=t")["data"][0]["readerCount"], 2);

  const std::string video(1400, 'v'), audio = "\x80\x61" + std::string(300, 'a'), sr = "\x80\xc8\x00\x06sender";
  pub->send_frame(0, video);
  pub->send_frame(2, audio);
  pub->send_frame(3, sr);
  pub->send_frame(9, "unknown channel");  // not set up: dropped
  EXPECT_EQ(tcp_player.read_frame(), (std::pair<int, std::string>{6, audio}));
  EXPECT_EQ(tcp_player.read_frame(), (std::pair<int, std::string>{7, sr}));
  char ubuf[2048];
  udp::endpoint from;
  const auto n = rtp.receive_from(asio::buffer(ubuf), from);
  EXPECT_EQ(std::string(ubuf, n), video);
  EXPECT_EQ(from.port(), sp0);

  // A player that leaves is no longer listed; the publisher leaving ends the others.
  tcp_player.request("TEARDOWN", relay.url("live/t"));
  EXPECT_TRUE(tcp_player.closed_by_peer());
  for (int i = 0; i < 100 && relay.players("live", "t")["data"].size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(relay.players("live", "t")["data"].size(), 1u);
  pub.reset();
  EXPECT_TRUE(udp_player.closed_by_peer());
  for (int i = 0; i < 100 && relay.list()["data"].size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(relay.list()["data"].size(), 0u);
  EXPECT_EQ(relay.players("live", "t")["code"], -500);
}

TEST(MediaServerRelay, RefusalsAndBadInput) {
  Relay relay;
  EXPECT_EQ(relay.api("/index/api/getMediaList?secret=x")["code"], -100);
  EXPECT_EQ(relay.api("/index/api/getMediaList")["code"], -100);
  {
    Client c(relay.server.rtsp_port());
    EXPECT_EQ(c.request("DESCRIBE", relay.url("live/none")).code, 404);
    EXPECT_EQ(c.request("SETUP", relay.url("live/none/streamid=0"), "Transport: RTP/AVP/TCP;interleaved=0-1;mode=record\r\n").code, 455);
    EXPECT_EQ(c.request("ANNOUNCE", relay.url("live"), "", kSdp).code, 400);   // no stream name
    EXPECT_EQ(c.request("ANNOUNCE", relay.url("live/x"), "", "v=0\r\n").code, 400);  // no tracks
    EXPECT_EQ(c.request("PLAY", relay.url("live/x")).code, 455);
    EXPECT_EQ(c.request("OPTIONS", "*").code, 200);
  }
  auto pub = publish(relay, "live/t");
  {
    Client dup(relay.server.rtsp_port());
    EXPECT_EQ(dup.request("ANNOUNCE", relay.url("live/t"), "", kSdp).code, 406);
    Client p(relay.server.rtsp_port());
    EXPECT_EQ(p.request("SETUP", relay.url("live/t/streamid=0"), "Transport: RTP/AVP;multicast\r\n").code, 461);
    EXPECT_EQ(p.request("SETUP", relay.url("live/t/streamid=0"), "Transport: RTP/AVP;unicast\r\n").code, 461);
    EXPECT_EQ(p.request("SETUP", relay.url("live/t/nosuch"), "Transport: RTP/AVP/TCP;interleaved=0-1\r\n").code, 404);
    ASSERT_EQ(p.request("SETUP", relay.url("live/t/streamid=0"), "Transport: RTP/AVP/TCP;interleaved=0-1\r\n").code, 200);
    p.session = "wrong";
    EXPECT_EQ(p.request("PLAY", relay.url("live/t")).code, 454);
  }
  // A publisher over UDP is not served: its packets would come from anywhere.
  {
    Client u(relay.server.rtsp_port());
    ASSERT_EQ(u.request("ANNOUNCE", relay.url("live/u"), "", kSdp).code, 200);
    EXPECT_EQ(u.request("SETUP", relay.url("live/u/streamid=0"), "Transport: RTP/AVP;unicast;client_port=5000-5001;mode=record\r\n").code, 461);
  }
  // Garbage gets a 400 and the connection ends; the server goes on.
  {
    Client g(relay.server.rtsp_port());
    asio::write(g.s, asio::buffer(std::string("HELLO\r\n\r\n")));
    g.cseq = -1;
    std::string all;
    boost::system::error_code ec;
    asio::read(g.s, asio::dynamic_buffer(all), ec);
    EXPECT_TRUE(all.starts_with("RTSP/1.0 400 Bad Request\r\n")) << all;
    Client big(relay.server.rtsp_port());
    asio::write(big.s, asio::buffer(std::string(9000, 'A')), ec);
    all.clear();
    asio::read(big.s, asio::dynamic_buffer(all), ec);
    EXPECT_TRUE(all.starts_with("RTSP/1.0 400")) << all.substr(0, 40);
  }
  EXPECT_EQ(relay.list()["data"].size(), 1u);
}

namespace {

std::string rtp_packet(std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc, std::size_t body = 20) {
  std::string p = {char(0x80), char(96), char(seq >> 8), char(seq)};
  for (std::uint32_t v : {ts, ssrc})
    for (int i = 3; i >= 0; --i) p.push_back(char(v >> (8 * i)));
  return p + std::string(body, 'x');
}

std::string sender_report(std::uint32_t ssrc, std::uint32_t rtp) {
  std::string p = {char(0x80), char(200), 0, 6};
  for (std::uint32_t v : {ssrc, 0xE1000000u, 0u, rtp, 1u, 20u})
    for (int i = 3; i >= 0; --i) p.push_back(char(v >> (8 * i)));
  return p;
}

std::string field(const std::string& head, const std::string& key) {
  const auto at = head.find(key);
  if (at == std::string::npos) return {};
  return head.substr(at + key.size(), head.find_first_of(";,\r", at + key.size()) - at - key.size());
}

struct UdpPlayer {
  asio::io_context io;
  udp::socket rtp{io, {asio::ip::make_address("127.0.0.1"), 0}}, rtcp{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::string transport() const {
    return "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp.local_endpoint().port()) + "-" +
           std::to_string(rtcp.local_endpoint().port()) + "\r\n";
  }
};

}  // namespace

TEST(MediaServerRelay, UdpTracksHaveTheirOwnPortsAndPlayTellsWhereTheyBegin) {
  Relay relay;
  auto pub = publish(relay, "live/s");
  // The publisher's latest packets and sender reports set what PLAY tells.
  pub->send_frame(0, rtp_packet(100, 900000, 0xAAAA0001));
  pub->send_frame(2, rtp_packet(7, 48000, 0xBBBB0002));
  pub->send_frame(3, sender_report(0xBBBB0002, 40000));
  pub->send_frame(1, sender_report(0xAAAA0001, 850000));
  ASSERT_EQ(pub->request("GET_PARAMETER", relay.url("live/s")).code, 200);  // the frames before it are in

  Client player(relay.server.rtsp_port());
  UdpPlayer video, audio;
  const auto base = relay.url("live/s");
  auto d = player.request("DESCRIBE", base);
  ASSERT_EQ(d.code, 200);
  auto sv = player.request("SETUP", base + "/streamid=0", video.transport());
  auto sa = player.request("SETUP", base + "/streamid=1", audio.transport());
  ASSERT_EQ(sv.code, 200);
  ASSERT_EQ(sa.code, 200);
  const auto p0 = relay.server.udp_ports(0), p1 = relay.server.udp_ports(1);
  EXPECT_NE(p0.first, p1.first);
  EXPECT_NE(sv.head.find("server_port=" + std::to_string(p0.first) + "-" + std::to_string(p0.second)), std::string::npos) << sv.head;
  EXPECT_NE(sa.head.find("server_port=" + std::to_string(p1.first) + "-" + std::to_string(p1.second)), std::string::npos) << sa.head;
  EXPECT_EQ(field(sv.head, ";source="), "127.0.0.1");
  EXPECT_EQ(field(sv.head, ";ssrc="), "AAAA0001");
  EXPECT_EQ(field(sa.head, ";ssrc="), "BBBB0002");

  auto play = player.request("PLAY", base + "/");
  ASSERT_EQ(play.code, 200);
  const auto info = play.head.find("RTP-Info: ");
  ASSERT_NE(info, std::string::npos) << play.head;
  const std::string line = play.head.substr(info, play.head.find("\r\n", info) - info);
  EXPECT_NE(line.find("url=" + base + "/streamid=0;seq=101;rtptime="), std::string::npos) << line;
  EXPECT_NE(line.find(",url=" + base + "/streamid=1;seq=8;rtptime="), std::string::npos) << line;
  // From the sender reports: both tracks' times of one instant, a moment after them.
  const auto vt = std::stoul(field(line, "streamid=0;seq=101;rtptime="));
  const auto at = std::stoul(field(line, "streamid=1;seq=8;rtptime="));
  EXPECT_GE(vt, 850000u);
  EXPECT_LT(vt, 850000u + 90000u * 5);
  EXPECT_GE(at, 40000u);
  EXPECT_LT(at, 40000u + 32000u * 5);  // the description's 32 kHz
  EXPECT_NEAR(double(vt - 850000u) / 90000, double(at - 40000u) / 32000, 0.05);

  // Each track's packets come from its own ports.
  pub->send_frame(0, rtp_packet(101, 903600, 0xAAAA0001));
  pub->send_frame(2, rtp_packet(8, 49024, 0xBBBB0002));
  pub->send_frame(3, sender_report(0xBBBB0002, 41000));
  char buf[2048];
  udp::endpoint from;
  auto n = video.rtp.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), rtp_packet(101, 903600, 0xAAAA0001));
  EXPECT_EQ(from.port(), p0.first);
  n = audio.rtp.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), rtp_packet(8, 49024, 0xBBBB0002));
  EXPECT_EQ(from.port(), p1.first);
  n = audio.rtcp.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(std::string(buf, n), sender_report(0xBBBB0002, 41000));  // forwarded as it came
  EXPECT_EQ(from.port(), p1.second);
}

TEST(MediaServerRelay, UdpPlayersWithoutKeepAliveTimeOutWhileTheOthersStay) {
  Relay relay(config(std::chrono::milliseconds(1500)));
  auto pub = publish(relay, "live/k");
  const auto base = relay.url("live/k");
  Client silent(relay.server.rtsp_port()), reporting(relay.server.rtsp_port()), tcp_player(relay.server.rtsp_port());
  UdpPlayer su, ru;
  auto setup = silent.request("SETUP", base + "/streamid=0", su.transport());
  ASSERT_EQ(setup.code, 200);
  EXPECT_NE(setup.head.find(";timeout=2\r\n"), std::string::npos) << setup.head;
  ASSERT_EQ(silent.request("PLAY", base).code, 200);
  ASSERT_EQ(reporting.request("SETUP", base + "/streamid=0", ru.transport()).code, 200);
  ASSERT_EQ(reporting.request("PLAY", base).code, 200);
  ASSERT_EQ(tcp_player.request("SETUP", base + "/streamid=0", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n").code, 200);
  ASSERT_EQ(tcp_player.request("PLAY", base).code, 200);

  // The reporting player sends receiver reports to its track's RTCP port
  // until the silent one has been dropped.
  const udp::endpoint server_rtcp(asio::ip::make_address("127.0.0.1"), relay.server.udp_ports(0).second);
  std::atomic<bool> done{false};
  std::thread reports([&] {
    const std::string rr = {char(0x80), char(201), 0, 1, 1, 2, 3, 4};
    while (!done) {
      ru.rtcp.send_to(asio::buffer(rr), server_rtcp);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Within the time-out and a check (20 s: the limit of a hung server).
  pollfd ready{silent.s.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 20000), 1);
  EXPECT_TRUE(silent.closed_by_peer());
  for (int i = 0; i < 40; ++i) {  // two more time-outs
    pub->send_frame(0, rtp_packet(std::uint16_t(i), std::uint32_t(i) * 3600, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto listed = relay.players("live", "k");
  done = true;
  reports.join();
  EXPECT_EQ(listed["data"].size(), 2u) << listed.dump();
}
