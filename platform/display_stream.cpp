#include "platform/display_stream.hpp"

#include "common/log.hpp"
#include "common/guarded.hpp"
#include "platform/x11_grabber.hpp"

#include <boost/asio/ip/tcp.hpp>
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

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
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

void serve(tcp::socket socket, std::string token, std::string origin, std::atomic<int>& streams) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { --n; }
  } count{streams};
  beast::error_code ec;
  // The request is read on an io_context of this thread's own: a stream's
  // time-out holds for asynchronous reads only, and a request that never
  // ends would hold one of the few streams for good.
  asio::io_context io(1);
  tcp::socket own(io);
  const auto protocol = socket.local_endpoint(ec).protocol();
  const int fd = ec ? -1 : socket.release(ec);
  if (ec || fd < 0) return;
  own.assign(protocol, fd, ec);
  if (ec) return;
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
  SwsContext* sws = sws_getContext(int(g.width()), int(g.height()), AV_PIX_FMT_BGR0, int(ow), int(oh),
                                   AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) {
    ws.close(websocket::close_reason(websocket::close_code::internal_error, "no converter"), ec);
    return;
  }
  common::logging::info(kTarget, fmt::format("display stream: {}x{} of {}x{} at {} fps", ow, oh, g.width(),
                                             g.height(), request.fps));
  const std::size_t luma = std::size_t(ow) * oh;
  std::vector<std::uint8_t> frame(kFrameHeaderBytes + luma + 2 * (luma / 4));
  std::memcpy(frame.data(), "QVF1", 4);
  put_u32(frame.data() + 4, ow);
  put_u32(frame.data() + 8, oh);
  put_u32(frame.data() + 12, 0);
  std::uint8_t* planes[3] = {frame.data() + kFrameHeaderBytes, frame.data() + kFrameHeaderBytes + luma,
                             frame.data() + kFrameHeaderBytes + luma + luma / 4};
  const int strides[3] = {int(ow), int(ow / 2), int(ow / 2)};
  const auto interval = std::chrono::microseconds(1'000'000 / request.fps);
  auto next = std::chrono::steady_clock::now();
  beast::flat_buffer credit;
  for (;;) {
    credit.clear();
    ws.read(credit, ec);
    if (ec) break;  // closed by the page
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
    const std::uint8_t* src[1] = {pixels};
    const int src_stride[1] = {int(g.width() * 4)};
    sws_scale(sws, src, src_stride, 0, int(g.height()), planes, strides);
    ws.write(asio::buffer(frame), ec);
    if (ec) break;  // the page closed its end
    ++g_frames;
    g_bytes += frame.size();
    next += interval;
    const auto after = std::chrono::steady_clock::now();
    if (next < after) next = after;  // late: skip what was due, never burst
  }
  sws_freeContext(sws);
}

struct Server {
  Endpoint endpoint;
  std::string origin;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<int> streams{0};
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

namespace {

void accept_loop(Server* raw) {
  for (;;) {
    beast::error_code aec;
    tcp::socket socket(raw->io);
    raw->acceptor.accept(socket, aec);
    if (aec) {
      if (aec == asio::error::operation_aborted || aec == asio::error::bad_descriptor) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    close_on_exec(socket.native_handle());
    if (raw->streams.fetch_add(1) >= kMaxStreams) {
      --raw->streams;
      continue;  // dropping the socket closes it
    }
    try {
      std::thread([socket = std::move(socket), raw]() mutable {
        common::panic::run_guarded("display stream",
                                   [&] { serve(std::move(socket), raw->endpoint.token, raw->origin, raw->streams); });
      }).detach();
    } catch (const std::system_error&) {
      --raw->streams;  // no thread for it now: this page's stream is dropped, the next may get one
    }
  }
}

std::expected<std::unique_ptr<Server>, std::string> start_server(std::string origin) {
  auto s = std::make_unique<Server>();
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
  Server* raw = s.get();
  // Lives for the process, like the window that reads it.
  try {
    std::thread([raw] { common::panic::run_guarded("display stream listener", [raw] { accept_loop(raw); }); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("display stream listener: ") + e.what());
  }
  return s;
}

}  // namespace

std::expected<Endpoint, std::string> ensure_started() {
  static std::mutex mutex;
  // Never destroyed: its accept thread runs until the process ends, also
  // through the static destructors at exit.
  static Server* server = nullptr;
  std::lock_guard lock(mutex);
  if (server) return server->endpoint;
  auto s = start_server(std::string(kPageOrigin));
  if (!s) return std::unexpected(s.error());
  server = s->release();
  return server->endpoint;
}

std::expected<Endpoint, std::string> start_for_origin(std::string origin) {
  auto s = start_server(std::move(origin));
  if (!s) return std::unexpected(s.error());
  Endpoint e = (*s)->endpoint;
  s->release();  // serves for the rest of the process
  return e;
}

GrabStats stats() { return {g_frames.load(), g_bytes.load()}; }

}  // namespace platform::display_stream
