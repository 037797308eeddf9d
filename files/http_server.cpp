#include "files/http_server.hpp"

#include "files/request_parsing.hpp"
#include "files/router.hpp"
#include "files/webdav_handler.hpp"
#include "files/webdav_router.hpp"

#include "common/guarded.hpp"
#include "common/loop_threads.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <cstdio>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace files {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using http::bhttp::field;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Keep-alive once three quarters of the connection cap are taken.
constexpr auto kBusyIdleTimeout = std::chrono::seconds(5);
// At the cap (or out of descriptors), connections idle this long are closed
// to let waiting ones in.
constexpr auto kSweepIdle = std::chrono::seconds(1);
constexpr auto kSlotPoll = std::chrono::milliseconds(100);
constexpr auto kFirstBackoff = std::chrono::milliseconds(50);
constexpr auto kMaxBackoff = std::chrono::seconds(1);
constexpr auto kIoTimeout = std::chrono::seconds(120);
// A download that the client takes as fast as it is sent lets the other
// connections of its loop run after this many bytes.
constexpr std::uint64_t kYieldBytes = 4 << 20;
constexpr std::size_t kDrainLimit = 256 * 1024;
// File bodies up to this size are read into the connection's buffer and leave
// with the head in one sendmsg: for a few pages, sendfile's splice costs more
// than the copy, and head and body take one pass through TCP instead of two.
constexpr std::uint64_t kInlineFileBody = 16 * 1024;
// Connections a loop takes in a row (Loops::next).
constexpr unsigned kPack = 4;

// The connections of every server of the process run on a few event loops of
// their own, one thread each: a connection stays on its loop, so its
// completions run on the thread that saw them instead of waking another
// worker of the shared runtime, and it needs no strand. The loops live to
// the end of the process (stopped and joined at exit).
class Loops {
 public:
  explicit Loops(unsigned n) : threads_(n, "qv-http") {
    for (std::size_t i = 0; i < threads_.size(); ++i) {
      // Its reactor (three descriptors) now: made by the first connection, it
      // would fail out of descriptors and end the accept loop for good.
      asio::steady_timer reactor(threads_.at(i));
    }
    // Each loop's earliest timer is a heartbeat a second ahead: arming the
    // connections' much later time-outs (on every request) then never
    // reprograms the kernel's timer.
    for (std::size_t i = 0; i < threads_.size(); ++i)
      heartbeats_.emplace_back(std::make_unique<asio::steady_timer>(threads_.at(i)));
    for (auto& t : heartbeats_) beat(*t);
    threads_.start();
  }

  // Connections go to the loops kPack at a time, in turn: the few of a TV, a
  // phone or a browser share a loop, which then mostly finds a request
  // waiting instead of sleeping and being woken for each (at eight
  // connections half the CPU a request of one connection a loop), and many
  // still spread over every loop. A long request on the loop (a large
  // folder's listing) holds up only the few sharing it.
  asio::io_context& next() {
    const unsigned n = next_.fetch_add(1, std::memory_order_relaxed);
    return threads_.at(n / kPack % threads_.size());
  }

  static void beat(asio::steady_timer& t) {
    t.expires_after(std::chrono::seconds(1));
    t.async_wait([&t](const boost::system::error_code& ec) {
      if (ec) return;
      expire_kept_files();
      beat(t);
    });
  }

  void stop() { threads_.stop(); }

 private:
  common::LoopThreads threads_;
  std::vector<std::unique_ptr<asio::steady_timer>> heartbeats_;
  std::atomic<unsigned> next_{0};
};

std::atomic<unsigned> g_loop_count{0};

// A loop per core, as a tuned static server runs a worker per core: an idle
// loop costs nothing, and many connections spread over all of them.
unsigned default_loop_count() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp(cores, 2u, 8u);
}

// Made on first use and never destroyed: servers and their connections may
// still be let go of while the process ends. At exit the loops stop, so no
// connection runs while static objects are destroyed.
Loops& loops() {
  static Loops* instance = [] {
    // The error categories the connections compare against are made first:
    // made later (on a loop), they would be destroyed at exit before the
    // loops stop.
    (void)boost::system::system_category();
    (void)boost::system::generic_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)beast::error_code(http::bhttp::error::end_of_stream).category();
    (void)beast::error_code(beast::error::timeout).category();
    const unsigned n = g_loop_count.load();
    auto* l = new Loops(n ? n : default_loop_count());
    std::atexit([] { loops().stop(); });
    return l;
  }();
  return *instance;
}

// Connections one server serves at once: a quarter of the descriptor limit,
// so that one busy server (or one host opening connections without end)
// leaves descriptors for the rest of the process.
std::size_t connection_cap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 512;
  return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 4), 8, 512);
}

// The Date value, formatted once a second per loop thread.
std::string_view date_now() {
  thread_local std::time_t cached_at = -1;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  const std::time_t t = wire::now_seconds();  // never before a Last-Modified it sends
  if (t != cached_at) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_at = t;
  }
  return {buf, len};
}

void append_number(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The response head as Beast's serializer writes it for these fields, with
// Date, "Connection: close" when the connection ends and Content-Length after
// the handler's fields.
void build_head(std::string& out, const http::Response& res, bool keep_alive, bool bodiless_status,
                std::uint64_t length) {
  out.clear();
  out += "HTTP/1.1 ";
  append_number(out, static_cast<unsigned>(res.status));
  out += ' ';
  const auto reason = http::bhttp::obsolete_reason(res.status);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : res.headers) {
    const auto name = f.name();
    if (name == field::date || name == field::content_length || name == field::connection) continue;
    const auto n = f.name_string();
    const auto v = f.value();
    out.append(n.data(), n.size());
    out += ": ";
    out.append(v.data(), v.size());
    out += "\r\n";
  }
  out += "Date: ";
  out += date_now();
  out += "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  if (!bodiless_status) {
    out += "Content-Length: ";
    append_number(out, length);
    out += "\r\n";
  }
  out += "\r\n";
}

using Clock = std::chrono::steady_clock;

// A connection. Only touched on its loop.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
  tcp::socket socket;
  // Kept from one response to the next.
  std::string head;
  std::unique_ptr<char[]> small_body;  // kInlineFileBody bytes once a small file is sent
  bool idle = true;
  Clock::time_point idle_since = Clock::now();
  bool stopping = false;

  // Waiting on the client ends at `deadline` (the socket is cancelled).
  // The watchdog is armed once and re-armed only when it fires early, so
  // setting a deadline per request costs no timer operation.
  void wait_until(Clock::time_point deadline) {
    deadline_ = deadline;
    if (deadline < armed_) arm(deadline);
  }
  // Not waiting on the client (the answer is being made or sent; sends wait with a watchdog of their own).
  void busy() { deadline_ = Clock::time_point::max(); }
  void end_watch() {
    busy();
    armed_ = Clock::time_point::min();  // never armed again
    watchdog.cancel();
  }

 private:
  void arm(Clock::time_point at) {
    armed_ = at;
    watchdog.expires_at(at);
    watchdog.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      const auto s = weak.lock();
      if (!s || s->armed_ == Clock::time_point::min()) return;
      s->armed_ = Clock::time_point::max();
      if (s->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() >= s->deadline_) {
        beast::error_code ignored;
        s->socket.cancel(ignored);
      } else {
        s->arm(s->deadline_);
      }
    });
  }
  asio::steady_timer watchdog;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
};

using Parser = http::bhttp::request_parser<http::bhttp::buffer_body>;

class StreamBody final : public http::BodyReader {
 public:
  StreamBody(Session& session, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : session_(session), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {
    // A body of known length is read straight into the caller's buffer; the
    // parser only handles chunked bodies.
    if (!parser_.chunked() && parser_.content_length()) {
      raw_ = true;
      remaining_ = *parser_.content_length();
    }
  }

  http::awaitable<std::size_t> read_some(char* out, std::size_t size) override {
    if (failed_ || done() || size == 0) co_return 0;
    beast::error_code ec;
    if (expect_continue_) {
      // The client waits for this before it sends the body.
      expect_continue_ = false;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      session_.wait_until(Clock::now() + kIoTimeout);
      co_await asio::async_write(session_.socket, asio::buffer(cont.data(), cont.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      session_.busy();
      if (ec) {
        failed_ = true;
        co_return 0;
      }
    }
    if (raw_) {
      size = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
      std::size_t got;
      if (buffer_.size() > 0) {
        got = asio::buffer_copy(asio::buffer(out, size), buffer_.data());
        buffer_.consume(got);
      } else {
        // Straight from the (non-blocking) socket while it has data; the loop
        // is waited on only when it has none.
        const int fd = session_.socket.native_handle();
        for (;;) {
          const ssize_t n = ::recv(fd, out, size, 0);
          if (n > 0) {
            got = static_cast<std::size_t>(n);
            break;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !co_await wait_readable()) {
            failed_ = true;
            co_return 0;
          }
        }
      }
      remaining_ -= got;
      co_return got;
    }
    auto& body = parser_.get().body();
    body.data = out;
    body.size = size;
    session_.wait_until(Clock::now() + kIoTimeout);
    co_await http::bhttp::async_read(session_.socket, buffer_, parser_, asio::redirect_error(asio::use_awaitable, ec));
    session_.busy();
    if (ec == http::bhttp::error::need_buffer) ec = {};
    const std::size_t got = size - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      failed_ = true;
      co_return 0;
    }
    co_return got;
  }
  bool done() const override { return raw_ ? remaining_ == 0 : parser_.is_done(); }

  // Waits until the socket has data, at most kIoTimeout.
  http::awaitable<bool> wait_readable() {
    auto& sock = session_.socket;
    beast::error_code ec;
    asio::steady_timer watchdog(sock.get_executor());
    watchdog.expires_after(kIoTimeout);
    watchdog.async_wait([&sock](beast::error_code e) {
      if (!e) sock.cancel();
    });
    co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    watchdog.cancel();
    co_return !ec;
  }
  bool failed() const override { return failed_; }
  // The client still waits for "100 Continue": it has sent none of the body.
  bool awaiting_continue() const { return expect_continue_; }

 private:
  Session& session_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool failed_ = false;
  bool raw_ = false;
  std::uint64_t remaining_ = 0;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(std::shared_ptr<const Router> r) : acceptor(loops().next()), router(std::move(r)) {}

  tcp::acceptor acceptor;
  std::shared_ptr<const Router> router;
  std::uint16_t port = 0;
  std::size_t cap = connection_cap();

  mutable std::mutex m;
  std::condition_variable cv;
  bool stop_requested = false;
  bool accepting = true;
  std::set<std::shared_ptr<Session>> sessions;
  std::vector<std::function<void()>> finished_callbacks;

  // Called with `m` held; hands back the callbacks to run once all is closed.
  std::vector<std::function<void()>> take_finished_locked() {
    if (accepting || !sessions.empty()) return {};
    return std::exchange(finished_callbacks, {});
  }
  static void run(std::vector<std::function<void()>> fns) {
    for (auto& f : fns)
      if (f) f();
  }

  // Both take the server as an argument: a spawned coroutine starts later, on its
  // loop, and its frame must keep the server alive from the spawn on.
  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
  // sessions.size(), read without the lock on every request.
  std::atomic<std::size_t> session_count{0};
  std::size_t open_sessions() const { return session_count.load(std::memory_order_relaxed); }
  // Closes the connections that wait for a request since `limit` or longer.
  void close_idle(std::chrono::steady_clock::duration limit) {
    std::vector<std::shared_ptr<Session>> open;
    {
      std::lock_guard lk(m);
      open.assign(sessions.begin(), sessions.end());
    }
    for (auto& s : open) {
      asio::post(s->socket.get_executor(), [s, limit] {
        beast::error_code ignored;
        if (s->idle && std::chrono::steady_clock::now() - s->idle_since >= limit) s->socket.cancel(ignored);
      });
    }
  }
  asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::shared_ptr<Session> s);
  asio::awaitable<beast::error_code> read_header(Session& s, beast::flat_buffer& buffer, Parser& parser);
  asio::awaitable<bool> write_response(Session& s, http::Response& res, bool keep_alive);
  asio::awaitable<bool> send_all(Session& s, iovec* parts, int count, bool more);
  asio::awaitable<bool> wait_writable(Session& s);
  void finished_session(const std::shared_ptr<Session>& s) {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lk(m);
      sessions.erase(s);
      session_count.store(sessions.size(), std::memory_order_relaxed);
      cv.notify_all();
      fns = take_finished_locked();
    }
    run(std::move(fns));
  }
};

asio::awaitable<void> HttpServer::Impl::accept_loop(std::shared_ptr<Impl> self) {
  // However the loop ends, the server stops counting as accepting.
  struct Finish {
    Impl& impl;
    ~Finish() {
      std::vector<std::function<void()>> fns;
      {
        std::lock_guard lk(impl.m);
        impl.accepting = false;
        impl.cv.notify_all();
        fns = impl.take_finished_locked();
      }
      try {
        run(std::move(fns));
      } catch (...) {
        common::panic::report("HTTP server end failed: " + common::panic::current_exception_text());
      }
    }
  } finish{*this};
  asio::steady_timer pause(acceptor.get_executor());
  auto wait = [&pause](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    pause.expires_after(d);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  std::chrono::steady_clock::duration backoff{};
  while (acceptor.is_open()) {
    // At the cap, further connections wait in the listen queue until one ends.
    if (open_sessions() >= cap) {
      close_idle(kSweepIdle);
      co_await wait(kSlotPoll);
      continue;
    }
    beast::error_code ec;
    tcp::socket socket(loops().next());
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors or memory: the waiting connection stays queued, so
      // trying again at once would spin. Wait, growing, and free what idles.
      backoff = backoff == std::chrono::steady_clock::duration{} ? kFirstBackoff
                                                                  : std::min<std::chrono::steady_clock::duration>(backoff * 2, kMaxBackoff);
      close_idle(kSweepIdle);
      co_await wait(backoff);
      continue;
    }
    backoff = {};
    socket.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(std::move(socket));
    {
      std::lock_guard lk(m);
      if (stop_requested) break;
      sessions.insert(session);
      session_count.store(sessions.size(), std::memory_order_relaxed);
    }
    asio::co_spawn(session->socket.get_executor(), serve(self, session), common::panic::record_escaped);
  }
}

// Reads until the parser has the request's header; what follows it stays in
// `buffer`. The socket's own reads, without Beast's composed read around them:
// Asio still tries the socket at once only when the last read did not empty it.
asio::awaitable<beast::error_code> HttpServer::Impl::read_header(Session& s, beast::flat_buffer& buffer, Parser& parser) {
  beast::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (parser.is_header_done()) co_return beast::error_code{};
      if (ec != http::bhttp::error::need_more) co_return ec;
      ec = {};
    }
    // As Beast sizes its reads.
    const std::size_t room = std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()),
                                      std::min<std::size_t>(65536, buffer.max_size() - buffer.size()));
    if (room == 0) co_return beast::error_code(http::bhttp::error::buffer_overflow);
    const std::size_t n =
        co_await s.socket.async_read_some(buffer.prepare(room), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof)
      co_return beast::error_code(parser.got_some() ? http::bhttp::error::partial_message : http::bhttp::error::end_of_stream);
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Waits until the socket takes more, at most kIoTimeout.
asio::awaitable<bool> HttpServer::Impl::wait_writable(Session& s) {
  auto& sock = s.socket;
  beast::error_code ec;
  asio::steady_timer watchdog(sock.get_executor());
  watchdog.expires_after(kIoTimeout);
  watchdog.async_wait([&sock](beast::error_code e) {
    if (!e) sock.cancel();
  });
  co_await sock.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  watchdog.cancel();
  co_return !ec;
}

// Writes the parts whole with as few system calls as the socket allows;
// `more`: the body follows (sendfile), so the head may wait for it.
asio::awaitable<bool> HttpServer::Impl::send_all(Session& s, iovec* parts, int count, bool more) {
  const int fd = s.socket.native_handle();
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
      if (!co_await wait_writable(s)) co_return false;
      continue;
    }
    auto left = static_cast<std::size_t>(w);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  co_return true;
}

asio::awaitable<bool> HttpServer::Impl::write_response(Session& s, http::Response& res, bool keep_alive) {
  const auto code = static_cast<unsigned>(res.status);
  const bool bodiless_status = code == 204 || code == 304 || code < 200;
  const bool from_file = static_cast<bool>(res.file);
  const std::uint64_t length = from_file ? res.file_length : res.body.size();
  build_head(s.head, res, keep_alive, bodiless_status, length);

  auto& sock = s.socket;
  iovec parts[2] = {{s.head.data(), s.head.size()}, {nullptr, 0}};
  if (res.head_only || bodiless_status || length == 0) co_return co_await send_all(s, parts, 1, false);
  if (!from_file) {
    parts[1] = {res.body.data(), res.body.size()};
    co_return co_await send_all(s, parts, 2, false);
  }
  auto offset = static_cast<off_t>(res.file_offset);
  if (length <= kInlineFileBody) {
    if (!s.small_body) s.small_body = std::make_unique<char[]>(kInlineFileBody);
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(res.file->get(), s.small_body.get() + got, length - got, offset + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      // 0: the file ended before its length (it shrank); the answer cannot be completed.
      if (n <= 0) co_return false;
      got += static_cast<std::size_t>(n);
    }
    parts[1] = {s.small_body.get(), got};
    co_return co_await send_all(s, parts, 2, false);
  }
  // Larger file bodies go out with sendfile behind the head: the head waits
  // (MSG_MORE) and leaves with the body's first segment.
  if (!co_await send_all(s, parts, 1, true)) co_return false;
  std::uint64_t left = length, since_yield = 0;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::uint64_t{1} << 30));
    const ssize_t n = ::sendfile(sock.native_handle(), res.file->get(), &offset, want);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      since_yield += static_cast<std::uint64_t>(n);
      if (since_yield >= kYieldBytes && left > 0) {
        since_yield = 0;
        co_await asio::post(s.socket.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // 0: the file ended before its length (it shrank); the answer cannot be completed.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) co_return false;
    since_yield = 0;
    if (!co_await wait_writable(s)) co_return false;
  }
  co_return true;
}

asio::awaitable<void> HttpServer::Impl::serve(std::shared_ptr<Impl> self, std::shared_ptr<Session> s) {
  static_cast<void>(self);  // held for the frame's life
  // However the session ends (its last answer, an exception, its frame
  // dropped with the loop), it is closed and no longer counted, so the
  // server's stop and wait never wait for it in vain.
  struct Finish {
    Impl& impl;
    const std::shared_ptr<Session>& s;
    ~Finish() {
      try {
        beast::error_code ignored;
        s->end_watch();
        s->socket.shutdown(tcp::socket::shutdown_send, ignored);
        s->socket.close(ignored);
        impl.finished_session(s);
      } catch (...) {
        common::panic::report("HTTP session end failed: " + common::panic::current_exception_text());
      }
    }
  } finish{*this, s};
  beast::flat_buffer buffer;
  beast::error_code peer_ec;
  const auto peer = s->socket.remote_endpoint(peer_ec);
  const auto local = s->socket.local_endpoint(peer_ec);
  // Answers are written with plain system calls that must not block.
  beast::error_code blocking;
  s->socket.native_non_blocking(true, blocking);
  while (!blocking && !s->stopping) {
    s->idle = true;
    s->idle_since = std::chrono::steady_clock::now();
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    beast::error_code ec;
    s->wait_until(s->idle_since + (open_sessions() * 4 >= cap * 3 ? kBusyIdleTimeout : kIdleTimeout));
    ec = co_await read_header(*s, buffer, parser);
    s->busy();
    s->idle = false;
    if (ec) break;

    auto& msg = parser.get();
    http::Request req;
    req.method = msg.method();
    req.method_name = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const bool client_keeps = msg.keep_alive();
    bool expect_continue = false;
    if (auto e = msg.find(field::expect); e != msg.end())
      expect_continue = beast::iequals(e->value(), "100-continue");
    // Handed over, not copied: the parser reads the body without them (a
    // chunked body's trailer fields land in the emptied fields).
    req.headers = std::move(msg.base());
    if (auto cl = parser.content_length()) req.content_length = *cl;
    req.chunked = parser.chunked();
    req.peer = peer;
    req.local = local;
    StreamBody body(*s, buffer, parser, expect_continue && !parser.is_done());
    req.body = &body;

    http::Response res;
    try {
      res = co_await router->handler(req);
    } catch (...) {
      common::panic::report("HTTP handler failed: " + common::panic::current_exception_text());
      res = http::Response{};
      res.status = http::bhttp::status::internal_server_error;
    }

    // A body the handler left unread is skipped when small; otherwise the
    // connection cannot be reused.
    if (!body.failed() && !body.done() && !body.awaiting_continue()) {
      char sink[16384];
      std::size_t drained = 0;
      while (!body.done() && !body.failed() && drained < kDrainLimit) {
        const auto n = co_await body.read_some(sink, sizeof sink);
        if (n == 0) break;
        drained += n;
      }
    }
    const bool keep = client_keeps && !s->stopping && body.done() && !body.failed();
    const bool written = co_await write_response(*s, res, keep);
    if (!written || !keep) break;
  }
}

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::start(
    asio::io_context&, const std::string& address, std::uint16_t port, std::shared_ptr<const Router> router) {
  auto impl = std::make_shared<Impl>(std::move(router));
  beast::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(ec.message());
  const tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(impl), common::panic::record_escaped);
  return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::set_loop_count(unsigned n) { g_loop_count.store(n); }

void HttpServer::stop() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lk(impl_->m);
    if (impl_->stop_requested) return;
    impl_->stop_requested = true;
    open.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  auto impl = impl_;
  asio::post(impl->acceptor.get_executor(), [impl] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  for (auto& s : open) {
    asio::post(s->socket.get_executor(), [s] {
      s->stopping = true;
      beast::error_code ignored;
      if (s->idle) s->socket.cancel(ignored);
    });
  }
}

void HttpServer::wait() {
  std::unique_lock lk(impl_->m);
  impl_->cv.wait(lk, [&] { return !impl_->accepting && impl_->sessions.empty(); });
}

void HttpServer::on_finished(std::function<void()> fn) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(impl_->m);
    impl_->finished_callbacks.push_back(std::move(fn));
    fns = impl_->take_finished_locked();
  }
  Impl::run(std::move(fns));
}

bool HttpServer::finished() const {
  std::lock_guard lk(impl_->m);
  return !impl_->accepting && impl_->sessions.empty();
}

void run_webdav_server_task(const std::shared_ptr<HttpServer>& server, StopReceiver stop, DavVariant variant,
                            std::function<void()> on_end) {
  server->on_finished([variant, on_end = std::move(on_end)] {
    if (variant == DavVariant::Media) {
      std::fputs("WebDAV server stopped\n", stdout);
      std::fflush(stdout);
    }
    if (on_end) on_end();
  });
  std::weak_ptr<HttpServer> weak = server;
  stop.on_stop([weak] {
    if (auto s = weak.lock()) s->stop();
  });
}

}  // namespace files
