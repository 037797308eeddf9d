#include "platform/display_stream.hpp"

#include "common/log.hpp"
#include "common/guarded.hpp"
#include "platform/x11_grabber.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace platform::display_stream {
namespace {

constexpr std::string_view kTarget = "quorvane_desktop::display_stream";
// The scheme and host of the interface's pages: no other page may read the screen.
constexpr std::string_view kPageOrigin = "corvel://localhost";
constexpr int kMaxStreams = 4;
// From the connection to the end of the request's head: the page sends it at once.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void close_on_exec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::optional<std::string_view> token_of(std::string_view path) {
  constexpr std::string_view prefix = "/display/";
  if (!path.starts_with(prefix)) return std::nullopt;
  return path.substr(prefix.size());
}

void refuse(beast::tcp_stream& stream, const http::request<http::empty_body>& req, http::status status) {
  http::response<http::string_body> res{status, req.version()};
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  http::write(stream, res, ec);
}

// One page's stream: one frame per request of the page ("ready for the next"),
// at most at the asked rate. The grab happens when the page can take the
// frame, so no frame waits in a socket buffer while newer ones are drawn.
std::atomic<std::uint64_t> g_frames{0}, g_bytes{0};

// `connection`: the accepted descriptor, from now on this stream's.
void serve(int connection, const std::string& token, const std::string& origin) {
  beast::error_code ec;
  // The request is read on an io_context of this thread's own: a stream's
  // time-out holds for asynchronous reads only, and a request that never
  // ends would hold one of the few streams for good.
  asio::io_context io(1);
  tcp::socket own(io);
  own.assign(tcp::v4(), connection, ec);
  if (ec) {
    ::close(connection);
    return;
  }
  beast::tcp_stream stream(std::move(own));
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  stream.expires_after(kHeaderTimeout);
  http::async_read(stream, buffer, parser, [&ec](beast::error_code e, std::size_t) { ec = e; });
  io.run();
  if (ec) return;
  auto req = parser.release();
  const std::string_view target = req.target();
  const auto q = target.find('?');
  const auto path = target.substr(0, q);
  const auto query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  const auto given = token_of(path);
  if (!given || !same_secret(*given, token)) return refuse(stream, req, http::status::not_found);
  if (req[http::field::origin] != origin) {
    common::logging::warn(kTarget, "display stream refused to a foreign origin");
    return refuse(stream, req, http::status::forbidden);
  }
  if (!websocket::is_upgrade(req)) return refuse(stream, req, http::status::bad_request);
  stream.expires_never();
  websocket::stream<tcp::socket> ws(stream.release_socket());
  ws.binary(true);
  ws.auto_fragment(false);
  ws.accept(req, ec);
  if (ec) return;

  auto grabber = x11_grabber::Grabber::open(std::nullopt, false);
  if (!grabber) {
    common::logging::error(kTarget, "display stream: " + grabber.error());
    ws.close(websocket::close_reason(websocket::close_code::internal_error, grabber.error()), ec);
    return;
  }
  auto& g = **grabber;
  const auto request = parse_request_query(query);
  const auto [ow, oh] = delivered_size(g.width(), g.height(), request);
  common::logging::info(kTarget, fmt::format("display stream: {}x{} of {}x{} at {} fps", ow, oh, g.width(),
                                             g.height(), request.fps));
  std::optional<Letterbox> letterbox;
  Plan plan;
  SwsContext* sws = nullptr;
  std::vector<std::uint8_t> frame;
  std::uint8_t* planes[3] = {};
  int strides[3] = {};
  // A new geometry: a frame buffer of the output size, black (BT.601 limited
  // range, as the converter writes) where the picture does not reach.
  const auto arrange = [&](const Plan& next) -> bool {
    plan = next;
    const std::size_t luma = std::size_t(plan.out_w) * plan.out_h;
    frame.assign(kFrameHeaderBytes + luma + 2 * (luma / 4), 0);
    std::memcpy(frame.data(), "QVF1", 4);
    put_u32(frame.data() + 4, plan.out_w);
    put_u32(frame.data() + 8, plan.out_h);
    put_u32(frame.data() + 12, 0);
    planes[0] = frame.data() + kFrameHeaderBytes;
    planes[1] = planes[0] + luma;
    planes[2] = planes[1] + luma / 4;
    strides[0] = int(plan.out_w);
    strides[1] = strides[2] = int(plan.out_w / 2);
    std::memset(planes[0], 16, luma);
    std::memset(planes[1], 128, luma / 2);
    if (plan.dst_w == 0) return true;
    sws = sws_getCachedContext(sws, int(plan.src_w), int(plan.src_h), AV_PIX_FMT_BGR0, int(plan.dst_w),
                               int(plan.dst_h), AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    return sws != nullptr;
  };
  if (!arrange(plain_plan(g.width(), g.height(), request))) {
    ws.close(websocket::close_reason(websocket::close_code::internal_error, "no converter"), ec);
    return;
  }
  const auto interval = std::chrono::microseconds(1'000'000 / request.fps);
  auto next = std::chrono::steady_clock::now();
  beast::flat_buffer credit;
  for (;;) {
    credit.clear();
    ws.read(credit, ec);
    if (ec) break;  // closed by the page
    if (ws.got_text()) {
      const std::string_view text(static_cast<const char*>(credit.cdata().data()), credit.size());
      if (auto asked = parse_letterbox_credit(text); asked && asked != letterbox) {
        letterbox = std::move(asked);
        common::logging::info(kTarget, fmt::format("display stream: letterbox {}x{} {}", letterbox->width,
                                                   letterbox->height, letterbox->fit));
        if (!arrange(letterbox_plan(g.width(), g.height(), request, *letterbox))) {
          ws.close(websocket::close_reason(websocket::close_code::internal_error, "no converter"), ec);
          break;
        }
      }
    }
    std::this_thread::sleep_until(next);
    auto grabbed = g.grab();
    const std::uint8_t* pixels = grabbed ? *grabbed : nullptr;
    if (!pixels) {
      ws.close(websocket::close_reason(websocket::close_code::internal_error, "screen grab failed"), ec);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    put_u64(frame.data() + 16,
            std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count()));
    if (plan.dst_w) {
      const int screen_stride = int(g.width() * 4);
      const std::uint8_t* src[1] = {pixels + std::size_t(plan.src_y) * screen_stride + std::size_t(plan.src_x) * 4};
      const int src_stride[1] = {screen_stride};
      // Chroma of an odd offset starts half a pixel early: invisible at a bar's edge.
      std::uint8_t* dst[3] = {planes[0] + std::size_t(plan.dst_y) * strides[0] + plan.dst_x,
                              planes[1] + std::size_t(plan.dst_y / 2) * strides[1] + plan.dst_x / 2,
                              planes[2] + std::size_t(plan.dst_y / 2) * strides[2] + plan.dst_x / 2};
      sws_scale(sws, src, src_stride, 0, int(plan.src_h), dst, strides);
    }
    // The head, then the planes in pieces: the page's engine makes a fresh buffer
    // for each message, and one of a whole frame costs it page faults every time.
    ws.write(asio::buffer(frame.data(), kFrameHeaderBytes), ec);
    for (std::size_t at = kFrameHeaderBytes; !ec && at < frame.size(); at += kFramePieceBytes)
      ws.write(asio::buffer(frame.data() + at, std::min(kFramePieceBytes, frame.size() - at)), ec);
    if (ec) break;  // the page closed its end
    ++g_frames;
    g_bytes += frame.size();
    next += interval;
    const auto after = std::chrono::steady_clock::now();
    if (next < after) next = after;  // late: skip what was due, never burst
  }
  sws_freeContext(sws);
}

// A listener and the streams of its pages. The listener accepts on its own
// loop; each stream blocks in its grabs and writes on a thread of its own, so
// a slow page or grab holds no other stream. The stop shuts every stream's
// connection down, which ends a blocking read or write at once.
struct Server {
  Endpoint endpoint;
  std::string origin;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::thread listener;

  struct Stream {
    // A duplicate of the connection's descriptor: the stop shuts the
    // connection down through it while the stream's own sockets may be
    // closing theirs, and no reused descriptor number is ever shut down.
    int fd = -1;
    bool done = false;  // its body has returned and the connection is closed
    std::thread thread;
  };
  std::mutex m;  // guards what follows
  std::condition_variable ended;
  bool stopping = false;
  std::list<Stream> streams;

  // Joins the threads of the streams that have ended, so a long session's
  // reconnections leave none behind.
  void reap() {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(m);
      for (auto it = streams.begin(); it != streams.end();) {
        if (!it->done) {
          ++it;
          continue;
        }
        finished.push_back(std::move(it->thread));
        it = streams.erase(it);
      }
    }
    for (auto& t : finished)
      if (t.joinable()) t.join();
  }

  // On the listener's thread.
  void admit(tcp::socket socket) {
    reap();
    close_on_exec(socket.native_handle());
    std::lock_guard lock(m);
    if (stopping || std::ssize(streams) >= kMaxStreams) return;  // dropping the socket closes it
    const int fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    beast::error_code ec;
    const int connection = socket.release(ec);
    if (ec) {
      ::close(fd);
      return;
    }
    auto it = streams.emplace(streams.end());
    it->fd = fd;
    try {
      // The thread holds no object of the listener's loop: a stream left
      // running past the stop touches only this server, which is kept for it.
      it->thread = std::thread([this, it, connection, token = endpoint.token, origin = origin] {
        common::panic::run_guarded("display stream", [&] { serve(connection, token, origin); });
        std::lock_guard l(m);
        ::close(it->fd);
        it->fd = -1;
        it->done = true;
        ended.notify_all();
      });
    } catch (const std::system_error&) {
      // No thread for it now: this page's stream is dropped, the next may get one.
      ::close(connection);
      ::close(fd);
      streams.erase(it);
    }
  }

  void accept_next() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors, say: try again shortly rather than spin.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](beast::error_code e) {
          if (!e) accept_next();
        });
        return;
      }
      admit(std::move(socket));
      accept_next();
    });
  }

  // No new connection, every stream's connection shut down, the listener
  // joined; the streams' threads joined as they end, until `deadline`. True
  // when none is left running.
  bool stop(std::chrono::steady_clock::time_point deadline) {
    {
      std::lock_guard lock(m);
      stopping = true;
      for (auto& s : streams)
        if (s.fd >= 0) ::shutdown(s.fd, SHUT_RDWR);
    }
    asio::post(io, [this] {
      beast::error_code ec;
      acceptor.close(ec);
      retry.cancel();
    });
    if (listener.joinable()) listener.join();
    std::unique_lock lock(m);
    const bool all = ended.wait_until(lock, deadline, [this] {
      return std::all_of(streams.begin(), streams.end(), [](const Stream& s) { return s.done; });
    });
    lock.unlock();
    reap();
    if (all) return true;
    // A stream whose grab never returns (an X server that hangs) keeps its
    // thread and this server, which its thread still reads, until the
    // process ends.
    lock.lock();
    for (auto& s : streams)
      if (s.thread.joinable()) s.thread.detach();
    common::logging::warn(kTarget, fmt::format("display stream: {} stream(s) did not end within the stop's time",
                                               streams.size()));
    return false;
  }
};

}  // namespace

std::string Endpoint::url() const { return fmt::format("ws://127.0.0.1:{}/display/{}", port, token); }

StreamRequest parse_request_query(std::string_view query) {
  StreamRequest r;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = pair.substr(0, eq);
    const auto text = pair.substr(eq + 1);
    unsigned value = 0;
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (err != std::errc() || end != text.data() + text.size()) continue;
    if (key == "fps" && value >= 1 && value <= 60) r.fps = value;
    else if (key == "w" && value <= 16384) r.max_width = value;
    else if (key == "h" && value <= 16384) r.max_height = value;
  }
  return r;
}

std::pair<unsigned, unsigned> delivered_size(unsigned sw, unsigned sh, const StreamRequest& r) {
  double scale = 1.0;
  if (r.max_width && sw > r.max_width) scale = std::min(scale, double(r.max_width) / sw);
  if (r.max_height && sh > r.max_height) scale = std::min(scale, double(r.max_height) / sh);
  auto even = [](double v) { return std::max(2u, static_cast<unsigned>(v) & ~1u); };
  return {even(sw * scale), even(sh * scale)};
}

std::optional<Letterbox> parse_letterbox_credit(std::string_view text) {
  constexpr std::string_view prefix = "letterbox ";
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  const auto number = [&](unsigned& out) {
    const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (err != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ') return false;
    text.remove_prefix(std::size_t(end - text.data()) + 1);
    return out >= 2 && out <= 4096 && out % 2 == 0;
  };
  Letterbox l;
  if (!number(l.width) || !number(l.height)) return std::nullopt;
  if (text.empty() || text.size() > 16) return std::nullopt;
  for (char ch : text)
    if (ch < 'a' || ch > 'z') return std::nullopt;
  l.fit = std::string(text);
  return l;
}

Rect fit_rect(std::string_view fit, int cw, int ch, int vw, int vh) {
  if (fit == "fill") return {0, 0, cw, ch};
  if (vw <= 0 || vh <= 0) return {};
  const double rx = double(cw) / vw, ry = double(ch) / vh;
  const double scale = fit == "cover" ? std::max(rx, ry) : std::min(rx, ry);
  Rect r;
  r.width = int(std::floor(vw * scale));
  r.height = int(std::floor(vh * scale));
  r.left = int(std::floor((cw - r.width) / 2.0));
  r.top = int(std::floor((ch - r.height) / 2.0));
  if (r.width % 2) r.width -= 1;
  if (r.height % 2) r.height -= 1;
  return r;
}

Plan plain_plan(unsigned sw, unsigned sh, const StreamRequest& request) {
  const auto [ow, oh] = delivered_size(sw, sh, request);
  return {ow, oh, 0, 0, sw, sh, 0, 0, ow, oh};
}

Plan letterbox_plan(unsigned sw, unsigned sh, const StreamRequest& request, const Letterbox& l) {
  Plan p;
  p.out_w = l.width;
  p.out_h = l.height;
  const auto [vw, vh] = delivered_size(sw, sh, request);
  const int cw = int(l.width), ch = int(l.height);
  const Rect r = fit_rect(l.fit, cw, ch, int(vw), int(vh));
  const int x0 = std::max(0, r.left), y0 = std::max(0, r.top);
  const int x1 = std::min(cw, r.left + r.width), y1 = std::min(ch, r.top + r.height);
  if (r.width <= 0 || r.height <= 0 || x1 <= x0 || y1 <= y0 || sw == 0 || sh == 0) return p;
  // The screen area behind the visible part of the rectangle (all of it but for "cover").
  const double kx = double(sw) / r.width, ky = double(sh) / r.height;
  const auto at = [](double v, unsigned limit) { return unsigned(std::clamp(std::lround(v), 0L, long(limit))); };
  const unsigned sx0 = at((x0 - r.left) * kx, sw - 1), sy0 = at((y0 - r.top) * ky, sh - 1);
  const unsigned sx1 = std::max(sx0 + 1, at((x1 - r.left) * kx, sw));
  const unsigned sy1 = std::max(sy0 + 1, at((y1 - r.top) * ky, sh));
  p.src_x = sx0;
  p.src_y = sy0;
  p.src_w = sx1 - sx0;
  p.src_h = sy1 - sy0;
  p.dst_x = unsigned(x0);
  p.dst_y = unsigned(y0);
  p.dst_w = unsigned(x1 - x0);
  p.dst_h = unsigned(y1 - y0);
  return p;
}

namespace {

// Every server started. A stopped one stays only while a stream of it still
// runs (its thread reads the server); never destroyed, so such a thread finds
// its server even while the process's static objects go at exit.
struct Servers {
  std::mutex m;
  std::vector<std::shared_ptr<Server>> all;
  std::shared_ptr<Server> page;  // ensure_started's
};
Servers& servers() {
  static auto* s = new Servers;
  return *s;
}

std::expected<std::shared_ptr<Server>, std::string> start_server(std::string origin) {
  auto s = std::make_shared<Server>();
  s->origin = std::move(origin);
  beast::error_code ec;
  s->acceptor.open(tcp::v4(), ec);
  if (!ec) s->acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) s->acceptor.listen(8, ec);
  if (ec) return std::unexpected("display stream listener: " + ec.message());
  close_on_exec(s->acceptor.native_handle());
  s->endpoint.port = s->acceptor.local_endpoint().port();
  try {
    s->endpoint.token = random_token();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("display stream token: ") + e.what());
  }
  s->accept_next();
  try {
    s->listener = std::thread(
        [raw = s.get()] { common::panic::run_guarded("display stream listener", [raw] { raw->io.run(); }); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("display stream listener: ") + e.what());
  }
  return s;
}

}  // namespace

std::expected<Endpoint, std::string> ensure_started() {
  auto& all = servers();
  std::lock_guard lock(all.m);
  if (all.page) return all.page->endpoint;
  auto s = start_server(std::string(kPageOrigin));
  if (!s) return std::unexpected(s.error());
  all.all.push_back(*s);
  all.page = *s;
  return all.page->endpoint;
}

std::expected<Endpoint, std::string> start_for_origin(std::string origin) {
  auto& all = servers();
  std::lock_guard lock(all.m);
  auto s = start_server(std::move(origin));
  if (!s) return std::unexpected(s.error());
  all.all.push_back(*s);
  return (*s)->endpoint;
}

bool stop_all(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& all = servers();
  std::lock_guard lock(all.m);
  all.page.reset();
  std::vector<std::shared_ptr<Server>> left;
  for (auto& s : all.all)
    if (!s->stop(deadline)) left.push_back(s);
  all.all = std::move(left);
  return all.all.empty();
}

GrabStats stats() { return {g_frames.load(), g_bytes.load()}; }

}  // namespace platform::display_stream
