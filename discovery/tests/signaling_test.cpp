// The relay on 127.0.0.1 with real WebSocket clients.
#include "discovery/signaling.hpp"

#include "common/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace signaling {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using ::testing::HasSubstr;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

struct WsClient {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  int status = 0;

  beast::error_code connect(std::uint16_t port, const std::string& target,
                            std::optional<std::string> origin = std::nullopt, int receive_buffer = 0) {
    beast::error_code ec;
    auto& s = ws.next_layer();
    s.open(tcp::v4());
    if (receive_buffer) s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    s.connect({kLoopback, port}, ec);
    if (ec) return ec;
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (origin) req.set(bhttp::field::origin, *origin);
    }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    status = res.result_int();
    return ec;
  }
  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  std::string read() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
  beast::error_code read_error() {
    beast::flat_buffer b;
    beast::error_code ec;
    while (!ec) {
      b.clear();
      ws.read(b, ec);
    }
    return ec;
  }
};

bhttp::response<bhttp::string_body> http(std::uint16_t port, bhttp::verb verb, const std::string& target,
                                         std::vector<std::pair<bhttp::field, std::string>> headers = {}) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({kLoopback, port});
  bhttp::request<bhttp::empty_body> req{verb, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (auto& [f, v] : headers) req.set(f, v);
  bhttp::write(s, req);
  beast::flat_buffer b;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(s, b, res);
  return res;
}

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay's loops outlive the test and may still log its members' ends.
    common::logging::set_sink([c = captured_](common::logging::Level level, std::string_view target,
                                              std::string_view m) {
      std::lock_guard lock(c->mutex);
      c->lines.push_back(std::string(common::logging::level_name(level)) + " " + std::string(target) + " " +
                         std::string(m));
    });
    for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    stop_server();
    common::logging::set_sink({});
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
  }

  // Each test gets a server of its own: the one before is made to fail.
  std::uint16_t fresh(RelayLimits limits = {}) {
    stop_server();
    auto port = start_relay(io_.get_executor(), "127.0.0.1", 0, limits);
    EXPECT_TRUE(port) << port.error();
    return port.value_or(0);
  }
  void stop_server() {
    if (!running_port()) return;
    testing::break_listener();
    EXPECT_TRUE(eventually([] { return !running_port(); }));
  }
  std::vector<std::string> log() {
    std::lock_guard lock(captured_->mutex);
    return captured_->lines;
  }
  bool logged(const std::string& line) { return times_logged(line) > 0; }
  std::size_t times_logged(const std::string& line) {
    auto l = log();
    return std::size_t(std::count(l.begin(), l.end(), line));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> workers_;
  struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

TEST_F(Relay, HttpRoutesAndCors) {
  const auto port = fresh();
  auto res = http(port, bhttp::verb::get, "/health");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "OK");
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
  EXPECT_THAT(std::string(res[bhttp::field::content_type]), HasSubstr("text/plain"));

  // HEAD: the headers of GET without the body (the reader knows not to expect one).
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({kLoopback, port});
    bhttp::request<bhttp::empty_body> req{bhttp::verb::head, "/health", 11};
    bhttp::write(s, req);
    beast::flat_buffer b;
    bhttp::response_parser<bhttp::empty_body> p;
    p.skip(true);
    bhttp::read(s, b, p);
    EXPECT_EQ(p.get().result_int(), 200);
    EXPECT_EQ(p.get()[bhttp::field::content_length], "2");
  }

  res = http(port, bhttp::verb::options, "/health",
             {{bhttp::field::origin, "http://page.example"}, {bhttp::field::access_control_request_method, "GET"}});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bhttp::field::access_control_allow_origin], "*");
  EXPECT_EQ(res[bhttp::field::access_control_allow_methods], "*");
  EXPECT_EQ(res[bhttp::field::access_control_allow_headers], "*");

  const std::tuple<bhttp::verb, std::string, int> cases[] = {
      {bhttp::verb::post, "/ws/room1", 405}, {bhttp::verb::get, "/ws/room1", 400},  // no upgrade headers
      {bhttp::verb::get, "/nothing", 404},   {bhttp::verb::get, "/ws/", 404},
      {bhttp::verb::get, "/ws/a/b", 404},    {bhttp::verb::post, "/health", 405},
      {bhttp::verb::get, "/health?x=1", 200},
  };
  for (const auto& [verb, target, status] : cases) EXPECT_EQ(http(port, verb, target).result_int(), status) << target;
  EXPECT_EQ(testing::room_count(), 0u);

  WsClient bad;
  EXPECT_TRUE(bad.connect(port, "/ws/a%ZZ"));
  EXPECT_EQ(bad.status, 400);
}

TEST_F(Relay, EchoTwoMembersLateJoinAndSeparateRooms) {
  const auto port = fresh();
  WsClient a, b, c;
  ASSERT_FALSE(a.connect(port, "/ws/room"));
  a.send("m1");
  EXPECT_EQ(a.read(), "m1");  // a member alone hears its own message

  ASSERT_FALSE(b.connect(port, "/ws/room"));
  ASSERT_TRUE(eventually([&] { return logged("INFO quorvane_desktop::webrtc New WebSocket connection for room: room"); }));
  a.send("m2");
  EXPECT_EQ(a.read(), "m2");
  EXPECT_EQ(b.read(), "m2");  // nothing from before b joined
  b.send(R"({"type":"answer","sdp":"v=0 secret-ice-pwd"})");
  EXPECT_EQ(a.read(), R"({"type":"answer","sdp":"v=0 secret-ice-pwd"})");
  EXPECT_EQ(b.read(), R"({"type":"answer","sdp":"v=0 secret-ice-pwd"})");

  // Identifiers differing only in case are different rooms; the segment is decoded.
  ASSERT_FALSE(c.connect(port, "/ws/Room"));
  c.send("only-c");
  EXPECT_EQ(c.read(), "only-c");
  a.send("m3");
  EXPECT_EQ(a.read(), "m3");
  EXPECT_EQ(b.read(), "m3");
  EXPECT_EQ(testing::room_count(), 2u);

  // The relay logs the SDP message by type and size only.
  const auto l = log();
  EXPECT_TRUE(std::none_of(l.begin(), l.end(), [](const std::string& s) { return s.find("secret") != s.npos; }));
  EXPECT_TRUE(logged("DEBUG quorvane_desktop::webrtc Received msg in room room: type=answer, 44 bytes"));

  WsClient d;
  ASSERT_FALSE(d.connect(port, "/ws/a%20b"));
  EXPECT_TRUE(eventually([&] { return logged("INFO quorvane_desktop::webrtc New WebSocket connection for room: a b"); }));
}

TEST_F(Relay, BinaryAndControlFramesReachNobody) {
  const auto port = fresh();
  WsClient a, b;
  ASSERT_FALSE(a.connect(port, "/ws/r"));
  ASSERT_FALSE(b.connect(port, "/ws/r"));
  ASSERT_TRUE(eventually([] { return testing::room_count() == 1; }));
  a.ws.binary(true);
  a.ws.write(asio::buffer(std::string("\x01\x02", 2)));
  a.ws.ping({});
  a.ws.pong({});
  a.send("after");
  EXPECT_EQ(b.read(), "after");
  EXPECT_TRUE(b.ws.got_text());
  EXPECT_EQ(a.read(), "after");  // the pong to a's ping is no message
}

TEST_F(Relay, EveryOriginJoins) {
  const auto port = fresh();
  WsClient page, null_origin, app, tv;
  EXPECT_FALSE(page.connect(port, "/ws/r", "http://other.example"));
  EXPECT_FALSE(null_origin.connect(port, "/ws/r", "null"));
  EXPECT_FALSE(app.connect(port, "/ws/r", std::string(kInterfaceOrigin)));
  EXPECT_FALSE(tv.connect(port, "/ws/r"));
  ASSERT_TRUE(eventually([] { return testing::room_count() == 1; }));
  app.send("hi");
  EXPECT_EQ(tv.read(), "hi");
  EXPECT_EQ(null_origin.read(), "hi");
  EXPECT_EQ(page.read(), "hi");
}

TEST_F(Relay, OversizedMessageClosesOnlyThatSocket) {
  RelayLimits limits;
  limits.max_message_bytes = 1024;
  const auto port = fresh(limits);
  WsClient big, other;
  ASSERT_FALSE(big.connect(port, "/ws/r"));
  ASSERT_FALSE(other.connect(port, "/ws/r"));
  ASSERT_TRUE(eventually([] { return testing::room_count() == 1; }));
  big.send(std::string(1024, 'a'));  // at the limit: relayed
  EXPECT_EQ(other.read().size(), 1024u);
  big.send(std::string(1025, 'b'));
  EXPECT_EQ(big.read().size(), 1024u);  // its own echo of the first one
  EXPECT_EQ(big.read_error(), websocket::error::closed);
  EXPECT_EQ(big.ws.reason().code, websocket::close_code::too_big);
  other.send("still here");
  EXPECT_EQ(other.read(), "still here");
}

TEST_F(Relay, SlowReaderPastTheLagLimitIsDropped) {
  const auto port = fresh();
  WsClient flooder, slow;
  ASSERT_FALSE(flooder.connect(port, "/ws/r"));
  // A small receive buffer so that the relay's sends back up quickly.
  ASSERT_FALSE(slow.connect(port, "/ws/r", std::nullopt, 4096));
  ASSERT_TRUE(eventually([] { return testing::room_count() == 1; }));

  constexpr int kMessages = 600;
  const std::string payload(32 * 1024, 'x');
  std::atomic<int> echoes{0};
  std::thread reader([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (flooder.read().size() != payload.size()) break;
      ++echoes;
    }
  });
  for (int i = 0; i < kMessages; ++i) flooder.send(payload);
  reader.join();
  EXPECT_EQ(echoes.load(), kMessages);  // the flooder keeps up and stays

  int got = 0;
  beast::error_code ec;
  while (!ec) {
    beast::flat_buffer b;
    slow.ws.read(b, ec);
    if (!ec) ++got;
  }
  EXPECT_LT(got, kMessages);
  EXPECT_TRUE(eventually([&] { return logged("INFO quorvane_desktop::webrtc WebSocket connection closed for room: r"); }));

  flooder.send("alive");
  EXPECT_EQ(flooder.read(), "alive");
}

// A client frame with a zero mask key (the payload goes as it is).
std::string masked_frame(unsigned char opcode, const std::string& payload) {
  std::string f(1, static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  f.append(4, '\0');
  return f + payload;
}

std::string tag(char letter, int n) {
  std::string s(1, letter);
  s += std::to_string(n);
  return s;
}

TEST_F(Relay, BurstsFarPastTheLagLimitReachPromptMembersWholeAndInOrder) {
  // Frames the socket has taken no longer count against the limit, so members
  // that read keep up with a burst many times the limit; the pongs the relay
  // owes the sender go between the relayed frames without tearing them.
  RelayLimits limits;
  limits.lag_limit = 16;
  const auto port = fresh(limits);
  WsClient sender, b, c;
  ASSERT_FALSE(sender.connect(port, "/ws/burst"));
  ASSERT_FALSE(b.connect(port, "/ws/burst"));
  ASSERT_FALSE(c.connect(port, "/ws/burst"));
  ASSERT_TRUE(eventually([&] {
    auto l = log();
    return std::count(l.begin(), l.end(), "INFO quorvane_desktop::webrtc New WebSocket connection for room: burst") == 3;
  }));

  // Every length encoding of a frame, around its edges.
  const std::size_t sizes[] = {0, 1, 125, 126, 127, 1000, 65535, 65536, 70000};
  std::vector<std::string> sent;
  std::string burst;
  constexpr int kPings = 10;
  for (int i = 0; i < 1000; ++i) {
    std::string text = tag('m', i) + ':';
    if (i % 100 == 7) text.resize(sizes[(i / 100) % std::size(sizes)], 'x');
    sent.push_back(text);
    burst += masked_frame(0x1, text);
    if (i % 100 == 50) burst += masked_frame(0x9, tag('p', i / 100));
  }

  std::vector<std::string> pongs;
  sender.ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  auto read_all = [&](WsClient& m, std::vector<std::string>& got) {
    beast::error_code ec;
    while (got.size() < sent.size() && !ec) {
      beast::flat_buffer buf;
      m.ws.read(buf, ec);
      if (!ec) got.push_back(beast::buffers_to_string(buf.data()));
    }
  };
  std::vector<std::string> at_sender, at_b, at_c;
  std::thread rs(read_all, std::ref(sender), std::ref(at_sender));
  std::thread rb(read_all, std::ref(b), std::ref(at_b));
  std::thread rc(read_all, std::ref(c), std::ref(at_c));
  asio::write(sender.ws.next_layer(), asio::buffer(burst));
  rs.join();
  rb.join();
  rc.join();

  EXPECT_EQ(at_sender, sent);
  EXPECT_EQ(at_b, sent);
  EXPECT_EQ(at_c, sent);
  std::vector<std::string> want_pongs;
  for (int i = 0; i < kPings; ++i) want_pongs.push_back(tag('p', i));
  EXPECT_EQ(pongs, want_pongs);
}

// Resident memory of this process (clients and relay), in MiB.
double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// How the relay ends a connection it drops, as its client sees it.
bool is_drop(const beast::error_code& ec) {
  return ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::eof ||
         ec == websocket::error::closed;
}

// One member per room that never reads while another sends large messages:
// what the relay holds stays within its bounds, the never-reading members are
// dropped and the senders, which read their echoes, stay. On a loaded
// machine a sender's reader can fall behind too, and the relay then drops that
// sender as well (its connection reset): that is the same bound at work, so it
// counts as a drop, not a failure, as long as the sender was behind.
TEST_F(Relay, NeverReadingMembersAreDroppedAtTheByteBounds) {
  struct Case {
    const char* what;
    RelayLimits limits;
    int rooms, messages;
  };
  RelayLimits small;
  small.max_member_bytes = 2 * 1024 * 1024;
  small.max_total_bytes = 6 * 1024 * 1024;
  const Case cases[] = {{"default bounds", {}, 8, 64}, {"total bound below the rooms' sum", small, 6, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto port = fresh(c.limits);
    const std::string payload(256 * 1024, 'x');
    std::vector<std::unique_ptr<WsClient>> senders, idle;
    for (int r = 0; r < c.rooms; ++r) {
      const auto room = "/ws/mem" + std::string(1, c.what[0]) + std::to_string(r);
      senders.push_back(std::make_unique<WsClient>());
      idle.push_back(std::make_unique<WsClient>());
      ASSERT_FALSE(senders.back()->connect(port, room));
      ASSERT_FALSE(idle.back()->connect(port, room, std::nullopt, 4096));
    }
    ASSERT_TRUE(eventually([&] { return testing::room_count() == std::size_t(c.rooms); }));
    const double rss_before = rss_mib();
    std::atomic<bool> sending{true};
    std::atomic<std::size_t> peak{0};
    std::thread watch([&] {
      while (sending) {
        const auto now = testing::held_bytes();
        if (now > peak) peak = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    struct Sent {
      int sent = 0, echoes = 0;
      beast::error_code send_error, read_error;
    };
    std::vector<Sent> sent(c.rooms);
    std::vector<std::thread> threads;
    for (int r = 0; r < c.rooms; ++r)
      threads.emplace_back([&, r] {
        auto& s = senders[r]->ws;
        auto& out = sent[r];
        std::thread reader([&] {
          beast::flat_buffer b;
          for (int i = 0; i < c.messages; ++i) {
            b.clear();
            if (s.read(b, out.read_error); out.read_error || b.size() != payload.size()) return;
            ++out.echoes;
          }
        });
        s.text(true);
        for (int i = 0; i < c.messages; ++i) {
          if (s.write(asio::buffer(payload), out.send_error); out.send_error) break;
          ++out.sent;
        }
        reader.join();
      });
    for (auto& t : threads) t.join();
    sending = false;
    watch.join();
    const double rss_after = rss_mib();
    std::cout << c.what << ": " << c.rooms << " rooms, peak held by the relay " << peak / (1024.0 * 1024.0)
              << " MiB, process RSS " << rss_before << " -> " << rss_after << " MiB\n";
    // A frame may be counted just before the drop that releases others.
    EXPECT_LE(peak.load(), c.limits.max_total_bytes + std::size_t(c.rooms) * 2 * payload.size());
    std::vector<bool> dropped(c.rooms);
    for (int r = 0; r < c.rooms; ++r) {
      SCOPED_TRACE("room " + std::to_string(r));
      const auto& o = sent[r];
      // When one half of the sender's stream meets the drop, the stream fails and
      // the other half, still waiting, ends with "operation aborted".
      const auto aborted = [](const beast::error_code& ec) { return ec == asio::error::operation_aborted; };
      for (const auto& ec : {o.send_error, o.read_error})
        EXPECT_TRUE(!ec || is_drop(ec) || aborted(ec)) << ec.message();
      if (aborted(o.send_error) || aborted(o.read_error)) {
        EXPECT_TRUE(is_drop(o.send_error) || is_drop(o.read_error))
            << "aborted without a drop: " << o.send_error.message() << " / " << o.read_error.message();
      }
      dropped[r] = o.send_error || o.read_error;
      if (!dropped[r]) {
        EXPECT_EQ(o.sent, c.messages);
        EXPECT_EQ(o.echoes, c.messages);
        continue;
      }
      // What it sent and never got back counts the echo relayed when it was
      // dropped and those the relay still held for it then: either bound
      // needs at least one held (the member bound many more).
      EXPECT_GE(o.sent - o.echoes, 2) << "dropped while reading its echoes";
    }
    // Each room sees its never-reading member go, and its sender only if dropped.
    for (int r = 0; r < c.rooms; ++r) {
      const auto closed = "INFO quorvane_desktop::webrtc WebSocket connection closed for room: mem" +
                          std::string(1, c.what[0]) + std::to_string(r);
      const std::size_t want = dropped[r] ? 2 : 1;
      EXPECT_TRUE(eventually([&] { return times_logged(closed) >= want; })) << "room " << r;
      EXPECT_EQ(times_logged(closed), want) << "room " << r;
    }
    for (int r = 0; r < c.rooms; ++r) {
      if (dropped[r]) continue;
      senders[r]->send("alive");
      EXPECT_EQ(senders[r]->read(), "alive");
    }
    senders.clear();
    idle.clear();
    EXPECT_TRUE(eventually([] { return testing::room_count() == 0 && testing::held_bytes() == 0; }));
  }
}

TEST_F(Relay, RoomsAreFreedAndLimitsRefuseWithServiceUnavailable) {
  RelayLimits limits;
  limits.max_rooms = 1;
  limits.max_members_per_room = 2;
  const auto port = fresh(limits);
  {
    WsClient a, b, third, other_room;
    ASSERT_FALSE(a.connect(port, "/ws/one"));
    ASSERT_FALSE(b.connect(port, "/ws/one"));
    EXPECT_EQ(third.connect(port, "/ws/one"), websocket::error::upgrade_declined);
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(other_room.connect(port, "/ws/two"), websocket::error::upgrade_declined);
    EXPECT_EQ(other_room.status, 503);
    a.send("x");
    EXPECT_EQ(b.read(), "x");
    b.ws.close(websocket::close_code::normal);
    EXPECT_TRUE(eventually([] { return testing::room_count() == 1; }));
  }
  // The last member gone, the room is gone, and a new one fits.
  EXPECT_TRUE(eventually([] { return testing::room_count() == 0; }));
  WsClient late, two;
  ASSERT_FALSE(two.connect(port, "/ws/two"));
  two.send("fresh");
  EXPECT_EQ(two.read(), "fresh");
}

TEST_F(Relay, StartReusesFallsBackAndStartsAgainAfterAFailure) {
  // A port held by another listener.
  asio::io_context io;
  tcp::acceptor held(io, {kLoopback, 0});
  const auto taken = held.local_endpoint().port();
  stop_server();
  auto first = start_relay(io_.get_executor(), "127.0.0.1", taken);
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(*first, taken);
  EXPECT_TRUE(logged("WARN quorvane_desktop::webrtc Requested signaling port " + std::to_string(taken) +
                     " is already in use, falling back to a random port"));
  EXPECT_EQ(running_port(), *first);

  auto again = start_relay(io_.get_executor(), "127.0.0.1", 18300);
  EXPECT_EQ(again, *first);
  EXPECT_TRUE(logged("INFO quorvane_desktop::webrtc WebRTC signaling server already running, reusing port " +
                     std::to_string(*first)));

  // Overlapping starts give one server.
  stop_server();
  std::vector<std::uint16_t> ports(4);
  std::vector<std::thread> starters;
  for (auto& p : ports) starters.emplace_back([&] { p = start_relay(io_.get_executor(), "127.0.0.1", 0).value_or(0); });
  for (auto& t : starters) t.join();
  EXPECT_THAT(ports, ::testing::Each(ports[0]));
  EXPECT_NE(ports[0], 0);
  EXPECT_EQ(http(ports[0], bhttp::verb::get, "/health").body(), "OK");

  // A serving error clears the record; the next start binds anew.
  testing::break_listener();
  ASSERT_TRUE(eventually([] { return !running_port(); }));
  EXPECT_TRUE(eventually([&] {
    auto l = log();
    return std::any_of(l.begin(), l.end(), [](const std::string& s) {
      return s.starts_with("ERROR quorvane_desktop::webrtc Signaling server error: ");
    });
  }));
  auto next = start_relay(io_.get_executor(), "127.0.0.1", 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(http(*next, bhttp::verb::get, "/health").body(), "OK");

  auto bad = start_relay(io_.get_executor(), "127.0.0.1", 0);  // running: reused, not an error
  EXPECT_EQ(bad, *next);
}

TEST(MessageSummary, TypeAndLengthOnly) {
  EXPECT_EQ(message_summary(R"({"type":"offer","sdp":"a=ice-pwd:x"})"), "type=offer, 36 bytes");
  EXPECT_EQ(message_summary(R"({"type":1})"), "10 bytes");
  EXPECT_EQ(message_summary("not json"), "8 bytes");
  EXPECT_EQ(message_summary(""), "0 bytes");
}

}  // namespace
}  // namespace signaling
