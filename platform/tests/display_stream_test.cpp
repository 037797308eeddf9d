// The display stream as the page meets it: only the interface's origin with the
// path token is served, and the frames carry the screen in I420.
#include "platform/display_stream.hpp"

#include "capture/tests/child.hpp"
#include "tests/support/process_threads.hpp"
#include "tests/support/time_factor.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace ds = platform::display_stream;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

extern char** environ;

TEST(DisplayStreamRequest, ReadsRateAndLimitsAndIgnoresTheRest) {
  struct Case {
    std::string_view query;
    unsigned fps, w, h;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"", 30, 0, 0},
           {"fps=25&w=1280&h=720", 25, 1280, 720},
           {"fps=0", 30, 0, 0},
           {"fps=61", 30, 0, 0},
           {"fps=60", 60, 0, 0},
           {"fps=2x&w=-1&h=99999999999", 30, 0, 0},
           {"w=1920&&junk&h=1080&fps=", 30, 1920, 1080},
       }) {
    const auto r = ds::parse_request_query(c.query);
    EXPECT_EQ(r.fps, c.fps) << c.query;
    EXPECT_EQ(r.max_width, c.w) << c.query;
    EXPECT_EQ(r.max_height, c.h) << c.query;
  }
}

TEST(DisplayStreamRequest, ScalesDownToTheLimitsKeepingTheAspect) {
  using P = std::pair<unsigned, unsigned>;
  EXPECT_EQ(ds::delivered_size(1920, 1080, {30, 1920, 1080}), P(1920, 1080));
  EXPECT_EQ(ds::delivered_size(1920, 1080, {30, 0, 0}), P(1920, 1080));
  EXPECT_EQ(ds::delivered_size(1920, 1080, {30, 1280, 720}), P(1280, 720));
  EXPECT_EQ(ds::delivered_size(2560, 1600, {30, 1920, 1080}), P(1728, 1080));
  EXPECT_EQ(ds::delivered_size(1280, 720, {30, 1920, 1080}), P(1280, 720));  // never up
  EXPECT_EQ(ds::delivered_size(1366, 768, {30, 0, 0}), P(1366, 768));
  EXPECT_EQ(ds::delivered_size(1365, 767, {30, 0, 0}), P(1364, 766));  // I420 wants even sizes
}

TEST(DisplayStreamLetterbox, ReadsOnlyWellFormedCredits) {
  EXPECT_EQ(ds::parse_letterbox_credit("letterbox 1920 1080 contain"), (ds::Letterbox{1920, 1080, "contain"}));
  EXPECT_EQ(ds::parse_letterbox_credit("letterbox 2 4096 fill"), (ds::Letterbox{2, 4096, "fill"}));
  EXPECT_EQ(ds::parse_letterbox_credit("letterbox 1280 720 whatever"), (ds::Letterbox{1280, 720, "whatever"}));
  for (std::string_view bad : {"1", "", "letterbox", "letterbox 1920 1080", "letterbox 1920 1080 ", "letterbox 1921 1080 fill",
                               "letterbox 0 1080 fill", "letterbox 4098 1080 fill", "letterbox 1920  1080 fill",
                               "letterbox -2 1080 fill", "letterbox 1920 1080 Cover", "letterbox 1920 1080 cover x",
                               "letterbox 99999999999 2 fill", "letterbox 1920 1080 aaaaaaaaaaaaaaaaa"})
    EXPECT_FALSE(ds::parse_letterbox_credit(bad)) << bad;
}

// The page's canvas rule, case for case (its own tests hold the same table).
TEST(DisplayStreamLetterbox, PlacesThePictureAsTheCanvasDoes) {
  using R = ds::Rect;
  EXPECT_EQ(ds::fit_rect("contain", 1920, 1080, 1440, 900), (R{96, 0, 1728, 1080}));
  EXPECT_EQ(ds::fit_rect("cover", 1920, 1080, 1440, 900), (R{0, -60, 1920, 1200}));
  EXPECT_EQ(ds::fit_rect("fill", 1920, 1080, 1440, 900), (R{0, 0, 1920, 1080}));
  EXPECT_EQ(ds::fit_rect("other", 1920, 1080, 1920, 1080), (R{0, 0, 1920, 1080}));
  EXPECT_EQ(ds::fit_rect("contain", 1280, 721, 1000, 1000), (R{279, 0, 720, 720}));
  EXPECT_EQ(ds::fit_rect("contain", 1281, 721, 1281, 721), (R{0, 0, 1280, 720}));
  EXPECT_EQ(ds::fit_rect("cover", 640, 480, 640, 360), (R{-107, 0, 852, 480}));
}

TEST(DisplayStreamLetterbox, TakesTheVisibleScreenAreaIntoTheOutputArea) {
  using P = ds::Plan;
  // Screen 1440x900, delivered as it is, onto 1920x1080.
  const ds::StreamRequest r1080{30, 1920, 1080};
  EXPECT_EQ(ds::letterbox_plan(1440, 900, r1080, {1920, 1080, "contain"}),
            (P{1920, 1080, 0, 0, 1440, 900, 96, 0, 1728, 1080}));
  EXPECT_EQ(ds::letterbox_plan(1440, 900, r1080, {1920, 1080, "fill"}), (P{1920, 1080, 0, 0, 1440, 900, 0, 0, 1920, 1080}));
  // "cover" shows rows 45 to 855 of the screen (the rectangle reaches 60 above and below).
  EXPECT_EQ(ds::letterbox_plan(1440, 900, r1080, {1920, 1080, "cover"}),
            (P{1920, 1080, 0, 45, 1440, 810, 0, 0, 1920, 1080}));
  // A 2560x1600 screen is delivered as 1728x1080: the placement follows that size, the
  // pixels come from the whole screen.
  EXPECT_EQ(ds::letterbox_plan(2560, 1600, r1080, {1920, 1080, "contain"}),
            (P{1920, 1080, 0, 0, 2560, 1600, 96, 0, 1728, 1080}));
  // The same size: the whole screen into the whole frame.
  EXPECT_EQ(ds::letterbox_plan(1920, 1080, {30, 1280, 720}, {1280, 720, "contain"}),
            (P{1280, 720, 0, 0, 1920, 1080, 0, 0, 1280, 720}));
  EXPECT_EQ(ds::plain_plan(1920, 1080, {30, 1280, 720}), (P{1280, 720, 0, 0, 1920, 1080, 0, 0, 1280, 720}));
}

namespace {

struct Client {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type res;
  beast::error_code connect(std::uint16_t port, const std::string& path, const std::string& origin) {
    beast::error_code ec;
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws.handshake(res, "127.0.0.1", path, ec);
    return ec;
  }
  // One message, waiting at most `limit` (scaled for slow builds): a stream
  // that stops sending fails the test instead of hanging it.
  beast::error_code read(beast::flat_buffer& out, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::optional<beast::error_code> got;
    ws.async_read(out, [&got](beast::error_code ec, std::size_t) { got = ec; });
    io.restart();
    io.run_for(test_support::scaled(limit));
    if (got) return *got;
    ws.next_layer().cancel();
    io.restart();
    io.run();
    return asio::error::timed_out;
  }
};

// A screen of its own, so the test pattern covers no other test's windows.
// Xvfb picks the free display number itself (-displayfd): a number chosen
// here could be taken by another suite's X server before this one binds it.
// -noreset: the number is free in this network namespace only, and a server
// of another namespace on the same number removes the socket file in
// /tmp/.X11-unix when it ends; a server that then resets (its last client,
// the last stream, gone) recreates that file and answers no new client.
struct PrivateX {
  capture::testing::Child server{
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, true};
  std::string display;
  PrivateX() {
    if (auto n = server.ready_line(std::chrono::seconds(20))) display = ":" + *n;
  }
};

std::uint32_t u32(const std::uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }

// One frame as the page receives it: its head alone, then the planes in
// pieces of at most the piece size.
void read_frame(Client& page, beast::flat_buffer& out, beast::error_code& ec) {
  out.clear();
  ec = page.read(out);
  if (ec) return;
  EXPECT_TRUE(page.ws.got_binary());
  EXPECT_EQ(out.size(), ds::kFrameHeaderBytes);
  if (out.size() < ds::kFrameHeaderBytes) return;
  const auto* p = static_cast<const std::uint8_t*>(out.cdata().data());
  const std::size_t want = ds::kFrameHeaderBytes + std::size_t(u32(p + 4)) * u32(p + 8) * 3 / 2;
  while (!ec && out.size() < want) {
    const auto before = out.size();
    ec = page.read(out);
    EXPECT_TRUE(page.ws.got_binary());
    EXPECT_LE(out.size() - before, ds::kFramePieceBytes);
    EXPECT_TRUE(out.size() - before == ds::kFramePieceBytes || out.size() == want);
  }
}

// The page asks for the next frame and reads it.
beast::error_code next_frame(Client& page, beast::flat_buffer& out) {
  beast::error_code ec;
  page.ws.text(true);
  page.ws.write(asio::buffer(std::string("1")), ec);
  if (!ec) read_frame(page, out, ec);
  return ec;
}

// Whether `s` has something to read (data, its end, an error) before `until`:
// a blocking read of asio waits on past the socket's receive time-out.
bool readable_by(tcp::socket& s, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{s.native_handle(), POLLIN, 0};
    const int n = ::poll(&p, 1, int(std::max<decltype(left)>(left, 0)));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

// A test on a screen of its own whose streams have all ended before its X
// server goes: a stream still opening its X connection would meet the
// server's shutdown, or the next test's server on the same display number.
class DisplayStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.display.empty()) << "Xvfb did not start";
    setenv("DISPLAY", x.display.c_str(), 1);
  }
  void TearDown() override { EXPECT_TRUE(ds::stop_all(test_support::scaled(std::chrono::seconds(10)))); }

  PrivateX x;
};

TEST_F(DisplayStream, ServesTheScreenToTheInterfaceOnly) {
  auto endpoint = ds::ensure_started();
  ASSERT_TRUE(endpoint) << endpoint.error();
  EXPECT_EQ(endpoint->token.size(), 32u);
  EXPECT_EQ(ds::ensure_started()->token, endpoint->token);
  const std::string path = "/display/" + endpoint->token;

  Client foreign;
  EXPECT_EQ(foreign.connect(endpoint->port, path + "?fps=5", "http://page.example"), websocket::error::upgrade_declined);
  EXPECT_EQ(foreign.res.result_int(), 403);
  Client none;
  EXPECT_TRUE(none.connect(endpoint->port, path, ""));
  EXPECT_EQ(none.res.result_int(), 403);
  Client guess;
  EXPECT_TRUE(guess.connect(endpoint->port, "/display/" + std::string(32, '0'), "corvel://localhost"));
  EXPECT_EQ(guess.res.result_int(), 404);

  // The test screen: red top-left quadrant, white bottom-right.
  const char* counter = std::getenv("QV_SCREEN_COUNTER");
  pid_t pid = 0;
  if (counter) {
    char* argv[] = {const_cast<char*>(counter), const_cast<char*>("20"), nullptr};
    ASSERT_EQ(posix_spawn(&pid, counter, nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  Client page;
  ASSERT_FALSE(page.connect(endpoint->port, path + "?fps=10&w=640&h=640", "corvel://localhost"));
  beast::flat_buffer buffer;
  std::uint64_t last_ts = 0;
  for (int i = 0; i < 3; ++i) {
    const auto ec = next_frame(page, buffer);
    ASSERT_FALSE(ec) << ec.message();
    const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
    ASSERT_GE(buffer.size(), ds::kFrameHeaderBytes);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p), 4), "QVF1");
    const unsigned w = u32(p + 4), h = u32(p + 8);
    EXPECT_EQ(w, 640u);  // the root window scaled into 640x640
    EXPECT_EQ(buffer.size(), ds::kFrameHeaderBytes + w * h * 3 / 2);
    std::uint64_t ts = 0;
    for (int b = 7; b >= 0; --b) ts = (ts << 8) | p[16 + b];
    EXPECT_GT(ts, last_ts);
    last_ts = ts;
    if (counter && i == 2) {
      const auto* y = p + ds::kFrameHeaderBytes;
      const auto luma = [&](unsigned x, unsigned yy) { return int(y[yy * w + x]); };
      // BT.601 luma of (220,40,40) is about 97; of (230,230,230) about 213.
      EXPECT_NEAR(luma(w / 4, h * 3 / 8), 97, 25);
      EXPECT_NEAR(luma(w * 3 / 4, h * 3 / 4), 213, 25);
    }
  }
  // Letterboxed frames: the 640x360 picture centred on 640x480 with black bars, then
  // "cover", which fills the frame.
  const auto letterboxed = [&](const std::string& credit, unsigned& w, unsigned& h) -> std::vector<std::uint8_t> {
    beast::error_code ec;
    page.ws.text(true);
    page.ws.write(asio::buffer(credit), ec);
    EXPECT_FALSE(ec) << ec.message();
    for (int i = 0; i < 5; ++i) {  // frames already asked for may come first
      read_frame(page, buffer, ec);
      EXPECT_FALSE(ec) << ec.message();
      if (ec) return {};
      const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
      w = u32(p + 4);
      h = u32(p + 8);
      if (w == 640 && h == 480) return {p + ds::kFrameHeaderBytes, p + buffer.size()};
      page.ws.write(asio::buffer(credit), ec);
    }
    return {};
  };
  unsigned w = 0, h = 0;
  auto picture = letterboxed("letterbox 640 480 contain", w, h);
  ASSERT_EQ(picture.size(), 640u * 480 * 3 / 2);
  const auto luma = [&](unsigned x, unsigned y) { return int(picture[y * 640 + x]); };
  EXPECT_EQ(luma(320, 30), 16);   // the bar above
  EXPECT_EQ(luma(320, 450), 16);  // and below
  EXPECT_EQ(int(picture[640 * 480 + 15 * 320 + 160]), 128);  // no colour in the bar
  if (counter) {
    EXPECT_NEAR(luma(160, 60 + 135), 97, 25);
  }
  picture = letterboxed("letterbox 640 480 cover", w, h);
  ASSERT_EQ(picture.size(), 640u * 480 * 3 / 2);
  if (counter) {
    EXPECT_NEAR(luma(160, 200), 97, 25);  // red reaches the top bar's place
    EXPECT_NEAR(luma(480, 460), 213, 25);
  }

  // The stream never reads: a page leaves by dropping the connection.
  beast::error_code ignored;
  page.ws.next_layer().close(ignored);
  if (pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
}

// Requests that never finish their head hold the streams only until the
// header time-out: then the page gets its stream.
TEST_F(DisplayStream, HalfSentRequestsLetGoAtTheHeaderTimeOut) {
  auto endpoint = ds::ensure_started();
  ASSERT_TRUE(endpoint) << endpoint.error();
  const std::string path = "/display/" + endpoint->token;
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> stalled;
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect({asio::ip::make_address("127.0.0.1"), endpoint->port});
    asio::write(*s, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    stalled.push_back(std::move(s));
  }
  const auto until = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(30));
  for (auto& s : stalled) {
    ASSERT_TRUE(readable_by(*s, until)) << "the server held a request that never ended";
    char byte;
    beast::error_code ec;
    s->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << "the server let go of a request that never ended: " << ec.message();
  }
  // A stream's slot is given back just after its socket closes.
  std::unique_ptr<Client> page;
  beast::error_code ec = asio::error::connection_refused;
  for (int i = 0; i < 100 && ec; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    page = std::make_unique<Client>();
    ec = page->connect(endpoint->port, path + "?fps=5&w=320&h=180", "corvel://localhost");
  }
  ASSERT_FALSE(ec) << ec.message();
  beast::flat_buffer frame;
  ec = next_frame(*page, frame);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(frame.size(), ds::kFrameHeaderBytes + 320 * 180 * 3 / 2);
}

namespace {

// Reads what is still queued, then the end of the connection (or its reset);
// false when the connection stays open for 10 s (scaled for slow builds).
bool ends(tcp::socket& s) {
  const auto until = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(10));
  std::vector<char> sink(64 * 1024);
  for (;;) {
    if (!readable_by(s, until)) return false;
    beast::error_code ec;
    s.read_some(asio::buffer(sink), ec);
    if (!ec) continue;
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

}  // namespace

// Quit ends the listener and every stream, whatever each waits for: a page
// that takes no more of its frames (a blocking write), one that asks for
// none (a blocking read), a request still without its head. Their threads
// are joined, each page sees its connection end, and nobody is let in after.
TEST_F(DisplayStream, StopEndsEveryStreamAndJoinsItsThread) {
  ASSERT_TRUE(ds::stop_all(std::chrono::seconds(5)));  // what the tests before left
  const auto before = test_support::threads_of_this_process();
  auto endpoint = ds::ensure_started();
  ASSERT_TRUE(endpoint) << endpoint.error();
  const std::string path = "/display/" + endpoint->token;

  Client full;  // whole-screen frames into a small receive buffer, none read
  full.ws.next_layer().open(tcp::v4());
  const int small = 4096;
  ::setsockopt(full.ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_FALSE(full.connect(endpoint->port, path + "?fps=30", "corvel://localhost"));
  full.ws.text(true);
  for (int i = 0; i < 3; ++i) full.ws.write(asio::buffer(std::string("1")));
  Client idle;
  ASSERT_FALSE(idle.connect(endpoint->port, path, "corvel://localhost"));
  asio::io_context io;
  tcp::socket half(io);
  half.connect({asio::ip::make_address("127.0.0.1"), endpoint->port});
  asio::write(half, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first stream is stuck in its write by now
  ASSERT_GT(test_support::threads_of_this_process(), before + 3);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(ds::stop_all(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(test_support::threads_settled_at(before), before) << "a thread of the display stream outlived its stop";
  EXPECT_TRUE(ends(full.ws.next_layer()));
  EXPECT_TRUE(ends(idle.ws.next_layer()));
  EXPECT_TRUE(ends(half));
  Client late;
  EXPECT_EQ(late.connect(endpoint->port, path, "corvel://localhost"), asio::error::connection_refused);

  // A later start serves the screen again, at a new endpoint.
  auto again = ds::ensure_started();
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->token, endpoint->token);
  const auto sent_before = ds::stats().frames;
  Client page;
  ASSERT_FALSE(page.connect(again->port, "/display/" + again->token + "?fps=10&w=320&h=180", "corvel://localhost"));
  for (int i = 0; i < 2; ++i) {
    beast::flat_buffer frame;
    const auto ec = next_frame(page, frame);
    ASSERT_FALSE(ec) << ec.message() << " (" << page.ws.reason().reason << ")";
    ASSERT_EQ(frame.size(), ds::kFrameHeaderBytes + 320 * 180 * 3 / 2);
    const auto* p = static_cast<const std::uint8_t*>(frame.cdata().data());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p), 4), "QVF1");
    EXPECT_EQ(u32(p + 4), 320u);
    EXPECT_EQ(u32(p + 8), 180u);
  }
  EXPECT_GE(ds::stats().frames, sent_before + 2);
  // Its stream, past its X connection's opening, waits for the next request:
  // the stop ends it.
  EXPECT_TRUE(ds::stop_all(test_support::scaled(std::chrono::seconds(10))));
  EXPECT_TRUE(ends(page.ws.next_layer()));
  EXPECT_EQ(test_support::threads_settled_at(before), before);
}
