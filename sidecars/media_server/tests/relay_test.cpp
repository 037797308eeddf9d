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

#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

const std::string kSecret = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
const std::string kSdp =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=t\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
    "a=control:streamid=0\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/32000/2\r\na=control:streamid=1\r\n";

struct Relay {
  asio::io_context io{1};
  media_server::Server server{io, media_server::Config{kSecret, "127.0.0.1", 0, "127.0.0.1", 0, 0}, {}};
  std::thread thread;
  Relay() {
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
  const auto [sp0, sp1] = relay.server.udp_ports();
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
