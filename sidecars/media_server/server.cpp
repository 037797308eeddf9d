#include "sidecars/media_server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "common/rate_limit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <tuple>
#include <deque>
#include <map>
#include <optional>
#include <random>

#include <fcntl.h>
#include <malloc.h>

namespace media_server {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

namespace {

constexpr const char* kVhost = "__defaultVhost__";
// Connections in all; a TV holds one or two, a player that probes first a
// few more. The last few are kept for this machine (the publisher, the
// smoke test), so LAN hosts cannot lock it out.
constexpr std::size_t kMaxConnections = 128;
constexpr std::size_t kLocalReserve = 8;
constexpr std::size_t kMaxPerSource = 8;
// A slower player loses packets, not memory: each one holds at most 4 MiB of
// packets (five seconds of a 6 Mbit/s stream), all of them together 32 MiB
// (eight such players, where a real session has one or two TVs).
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr std::size_t kMaxTotalQueued = 32 * 1024 * 1024;
// Replies not yet read: a player reads each before it asks again, so one that
// has this much unread is pipelining without reading and is closed.
constexpr std::size_t kMaxReplyBacklog = 256 * 1024;
// Having held this much, a closing connection gives the memory back to the system.
constexpr std::size_t kTrimAfter = 1024 * 1024;
// Lines that LAN hosts can cause as often as they like: one per interval of
// each kind, with the count of the others.
constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
// UDP pairs (RTP, RTCP), one per track a stream may have: a player tells
// the tracks apart by the server's ports too (RFC 2326 12.39).
constexpr std::size_t kUdpTracks = 4;

asio::ip::address plain(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string fmt_endpoint(const tcp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

bool same_secret(std::string_view a, std::string_view b) {
  // Compares every byte whatever the first difference is.
  unsigned char diff = a.size() != b.size();
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

std::string reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 453: return "Not Enough Bandwidth";
    case 454: return "Session Not Found";
    case 455: return "Method Not Valid in This State";
    case 459: return "Aggregate Operation Not Allowed";
    case 461: return "Unsupported Transport";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
  }
  return "Error";
}

}  // namespace

struct Connection;

struct Stream {
  std::string path, app, name, sdp;
  std::vector<wire::Track> tracks;
  // The latest RTP packet of each track, for the RTP-Info of a PLAY.
  struct TrackClock {
    bool seen = false;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0, ssrc = 0;
    // The publisher's latest sender report and when it came.
    std::optional<wire::SenderReport> report;
    Clock::time_point report_at;
  };
  std::vector<TrackClock> clocks;
  std::weak_ptr<Connection> publisher;
  bool online = false;
  Clock::time_point since = Clock::now();
  std::int64_t created_unix = 0;
  std::uint64_t total_bytes = 0, window_bytes = 0, bytes_speed = 0;
  Clock::time_point window_start = Clock::now();
  std::vector<std::weak_ptr<Connection>> players;

  // The track a SETUP URL names: its control (relative or absolute), else its index.
  // A track's RTP time now: from its latest sender report when there is one
  // (the same instant on every track), else its latest packet's.
  std::uint32_t rtp_time_now(std::size_t i) const {
    const auto& c = clocks[i];
    const std::uint32_t rate = i < tracks.size() ? tracks[i].clock_rate : 0;
    if (!c.report || rate == 0) return c.timestamp;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.report_at).count();
    return c.report->rtp + static_cast<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0)) * rate / 1000000);
  }

  std::optional<std::size_t> track_for(const std::string& uri_path) const {
    std::string rest = uri_path.size() > path.size() ? uri_path.substr(path.size() + 1) : "";
    for (std::size_t i = 0; i < tracks.size(); ++i) {
      std::string control = tracks[i].control;
      if (auto p = wire::url_path(control); p && control.find("://") != std::string::npos) {
        if (*p == uri_path) return i;
        continue;
      }
      if (!control.empty() && control != "*" && control == rest) return i;
    }
    if (rest.empty() && tracks.size() == 1) return 0;
    return std::nullopt;
  }
};

struct PlayerTrack {
  bool set = false;
  bool tcp = true;
  int channel = 0;        // interleaved RTP channel; RTCP is the next
  udp::endpoint rtp, rtcp;  // UDP: the player's ports on its own address
  std::string url;          // the player's URL of the track, named in RTP-Info
};

struct UdpPair {
  udp::socket rtp, rtcp;
  explicit UdpPair(asio::io_context& io) : rtp(io), rtcp(io) {}
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context& io;
  Config config;
  LogFn log;
  tcp::acceptor rtsp{io};
  tcp::acceptor http{io};
  std::vector<std::unique_ptr<UdpPair>> udp;  // by track index
  std::map<std::string, std::shared_ptr<Stream>> streams;  // by path, online or announced
  std::size_t connections = 0, lan_connections = 0;
  std::map<asio::ip::address, std::size_t> per_source;  // LAN connections by address
  std::size_t total_queued = 0;                          // packet and reply bytes of every connection
  bool trim_posted = false;
  std::map<std::string, common::OncePerInterval> refusal_logs;  // by kind
  common::TokenBucket request_logs{5, 50};
  std::uint64_t requests_not_logged = 0;
  std::uint64_t next_id = 1;
  std::mt19937_64 rng{std::random_device{}()};
  bool stopped = false;

  Impl(asio::io_context& i, Config c, LogFn l) : io(i), config(std::move(c)), log(std::move(l)) {}

  void logf(LogLevel level, const std::string& s) {
    if (log) log(level, s);
  }
  // A line of a kind that LAN hosts can repeat at will.
  void log_refusal(LogLevel level, const std::string& kind, const std::string& s) {
    auto it = refusal_logs.try_emplace(kind, kRefusalLogInterval).first;
    auto held = it->second.pass();
    if (!held) return;
    logf(level, *held ? s + " (and " + std::to_string(*held) + " more since the last such line)" : s);
  }
  // Gives freed queues back to the system once the loop is idle.
  void trim_soon() {
    if (trim_posted) return;
    trim_posted = true;
    asio::post(io, [self = shared_from_this()] {
      self->trim_posted = false;
      ::malloc_trim(0);
    });
  }

  std::expected<void, std::string> start();
  asio::awaitable<void> accept_rtsp();
  asio::awaitable<void> accept_http();
  asio::awaitable<void> receive_reports(udp::socket& s);
  void note_udp_keepalive(const udp::endpoint& from);
  asio::awaitable<void> serve_http(std::shared_ptr<tcp::socket> s);
  std::pair<int, std::string> api(const wire::HttpTarget& r);
  void remove_stream(const std::shared_ptr<Stream>& s, const char* why);
};

struct Connection : std::enable_shared_from_this<Connection> {
  enum class Role { None, Publisher, Player };

  std::shared_ptr<Server::Impl> srv;
  tcp::socket sock;
  std::uint64_t id;
  tcp::endpoint peer, local;
  std::string session;
  Role role = Role::None;
  std::shared_ptr<Stream> stream;
  std::map<int, std::pair<std::size_t, bool>> in_channels;  // publisher: channel -> (track, is RTCP)
  std::vector<PlayerTrack> out;
  bool playing = false;
  std::deque<std::string> queue;
  std::size_t queued = 0, peak_queued = 0;
  std::uint64_t dropped = 0;
  bool writing = false, closed = false, close_after_flush = false;
  std::optional<asio::ip::address> lan_source;  // counted in the server's per-source limit
  Clock::time_point last_rx = Clock::now();
  Clock::time_point last_udp_rx = Clock::now();  // a player's RTCP over UDP

  bool over_udp() const {
    return std::any_of(out.begin(), out.end(), [](const PlayerTrack& t) { return t.set && !t.tcp; });
  }

  Connection(std::shared_ptr<Server::Impl> s, tcp::socket so, std::uint64_t i)
      : srv(std::move(s)), sock(std::move(so)), id(i) {
    boost::system::error_code ec;
    peer = sock.remote_endpoint(ec);
    local = sock.local_endpoint(ec);
  }

  void send(std::string bytes, bool droppable) {
    if (closed) return;
    if (droppable && (queued > kMaxQueuedBytes || srv->total_queued > kMaxTotalQueued)) {
      ++dropped;
      return;
    }
    if (!droppable && queued > (playing ? kMaxQueuedBytes : 0) + kMaxReplyBacklog) {
      srv->log_refusal(LogLevel::Warn, "backlog", "RTSP " + fmt_endpoint(peer) + " closed: replies not read");
      return close();
    }
    queued += bytes.size();
    srv->total_queued += bytes.size();
    peak_queued = std::max(peak_queued, queued);
    queue.push_back(std::move(bytes));
    flush();
  }

  void flush() {
    if (writing || closed) return;
    if (queue.empty()) {
      if (close_after_flush) close();
      return;
    }
    writing = true;
    asio::async_write(sock, asio::buffer(queue.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing = false;
                        if (self->queue.empty()) return;  // closed meanwhile
                        self->queued -= self->queue.front().size();
                        self->srv->total_queued -= self->queue.front().size();
                        self->queue.pop_front();
                        if (ec) return self->close();
                        self->flush();
                      });
  }

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);  // cancels a write in flight before its buffer goes
    queue.clear();
    srv->total_queued -= queued;
    queued = 0;
    if (peak_queued >= kTrimAfter) srv->trim_soon();
  }

  void reply(const wire::Request& req, int code, std::string extra = {}, std::string body = {},
             std::string content_type = {}) {
    std::string r = "RTSP/1.0 " + std::to_string(code) + " " + reason(code) + "\r\n";
    if (auto cseq = req.header("CSeq")) r += "CSeq: " + std::string(*cseq) + "\r\n";
    r += "Server: Quorvane MediaServer\r\n";
    r += extra;
    if (!body.empty()) r += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    r += "\r\n" + body;
    send(std::move(r), false);
  }

  std::string session_header() const {
    const auto secs = std::max<long long>(1, (srv->config.session_timeout.count() + 999) / 1000);
    return "Session: " + session + ";timeout=" + std::to_string(secs) + "\r\n";
  }

  asio::awaitable<void> run();
  asio::awaitable<void> watch_idle();
  void on_frame(const wire::Frame& f);
  void handle(const wire::Request& req);
  void on_closed();
  void handle_setup(const wire::Request& req, const std::string& path);
};

std::expected<void, std::string> Server::Impl::start() {
  boost::system::error_code ec;
  auto bind_tcp = [&](tcp::acceptor& a, const std::string& ip, std::uint16_t port,
                      const char* what) -> std::expected<void, std::string> {
    auto addr = asio::ip::make_address(ip, ec);
    if (ec) return std::unexpected(std::string(what) + " address " + ip + ": " + ec.message());
    tcp::endpoint ep(addr, port);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(std::string("cannot listen for ") + what + " on " + ip + ":" + std::to_string(port) + ": " + ec.message());
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    return {};
  };
  if (auto r = bind_tcp(rtsp, config.rtsp_ip, config.rtsp_port, "RTSP"); !r) return r;
  if (auto r = bind_tcp(http, config.http_ip, config.http_port, "the API"); !r) return r;

  // Even RTP ports and the odd ones after them, for players over UDP.
  auto addr = asio::ip::make_address(config.rtsp_ip, ec);
  if (ec) return std::unexpected("RTSP address " + config.rtsp_ip + ": " + ec.message());
  for (std::size_t track = 0; track < kUdpTracks; ++track) {
    auto pair = std::make_unique<UdpPair>(io);
    for (int attempt = 0; attempt < 64; ++attempt) {
      pair = std::make_unique<UdpPair>(io);
      const std::uint16_t want = config.rtp_port ? std::uint16_t(config.rtp_port + 2 * track) : 0;
      pair->rtp.open(udp::endpoint(addr, 0).protocol(), ec);
      if (!ec) pair->rtp.bind({addr, want}, ec);
      if (ec) {
        if (config.rtp_port) return std::unexpected("cannot bind UDP port " + std::to_string(want) + ": " + ec.message());
        continue;
      }
      const auto p = pair->rtp.local_endpoint().port();
      if (p % 2 || p == 65535) continue;
      pair->rtcp.open(udp::endpoint(addr, 0).protocol(), ec);
      if (!ec) pair->rtcp.bind({addr, std::uint16_t(p + 1)}, ec);
      if (!ec) break;
      if (config.rtp_port) return std::unexpected("cannot bind UDP port " + std::to_string(p + 1) + ": " + ec.message());
    }
    if (!pair->rtcp.is_open()) return std::unexpected(std::string("cannot find a free pair of UDP ports"));
    ::fcntl(pair->rtp.native_handle(), F_SETFD, FD_CLOEXEC);
    ::fcntl(pair->rtcp.native_handle(), F_SETFD, FD_CLOEXEC);
    udp.push_back(std::move(pair));
  }

  auto self = shared_from_this();
  asio::co_spawn(io, [self]() { return self->accept_rtsp(); }, asio::detached);
  asio::co_spawn(io, [self]() { return self->accept_http(); }, asio::detached);
  for (auto& pair : udp) {
    UdpPair* u = pair.get();
    asio::co_spawn(io, [self, u]() { return self->receive_reports(u->rtp); }, asio::detached);
    asio::co_spawn(io, [self, u]() { return self->receive_reports(u->rtcp); }, asio::detached);
  }
  logf(LogLevel::Info, "RTSP server listening on " + config.rtsp_ip + ":" + std::to_string(rtsp.local_endpoint().port()) +
                           ", UDP " + std::to_string(udp.front()->rtp.local_endpoint().port()) + "-" +
                           std::to_string(udp.back()->rtcp.local_endpoint().port()));
  logf(LogLevel::Info, "HTTP API listening on " + config.http_ip + ":" + std::to_string(http.local_endpoint().port()));
  return {};
}

asio::awaitable<void> Server::Impl::receive_reports(udp::socket& s) {
  // Players' receiver reports (and hole punches): read so the socket buffer
  // never fills; each one keeps its sender's session alive.
  char buf[2048];
  udp::endpoint from;
  for (;;) {
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || stopped) co_return;
    if (!ec) note_udp_keepalive(from);
  }
}

void Server::Impl::note_udp_keepalive(const udp::endpoint& from) {
  const udp::endpoint sender(plain(from.address()), from.port());
  for (auto& [path, s] : streams)
    for (auto& w : s->players)
      if (auto c = w.lock())
        for (const auto& t : c->out)
          if (t.set && !t.tcp && (t.rtcp == sender || t.rtp == sender)) {
            c->last_udp_rx = Clock::now();
            break;
          }
}

asio::awaitable<void> Server::Impl::accept_rtsp() {
  for (;;) {
    auto [ec, sock] = co_await rtsp.async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    boost::system::error_code pec;
    auto from = sock.remote_endpoint(pec).address();
    if (from.is_v6() && from.to_v6().is_v4_mapped()) from = asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
    const bool local = !pec && from.is_loopback();
    if (connections >= kMaxConnections || (!local && lan_connections >= kMaxConnections - kLocalReserve)) {
      log_refusal(LogLevel::Warn, "total", "RTSP connection refused: too many connections");
      continue;
    }
    if (!local && per_source[from] >= kMaxPerSource) {
      log_refusal(LogLevel::Warn, "source", "RTSP connection refused from " + from.to_string() + ": too many connections from one address");
      continue;
    }
    ++connections;
    if (!local) ++lan_connections, ++per_source[from];
    auto c = std::make_shared<Connection>(shared_from_this(), std::move(sock), next_id++);
    c->lan_source = local ? std::nullopt : std::optional(from);
    asio::co_spawn(io, [c]() { return c->run(); }, asio::detached);
    asio::co_spawn(io, [c]() { return c->watch_idle(); }, asio::detached);
  }
}

asio::awaitable<void> Connection::watch_idle() {
  asio::steady_timer t(sock.get_executor());
  const auto limit = srv->config.session_timeout;
  const auto period = std::clamp<Clock::duration>(limit / 4, std::chrono::milliseconds(100), std::chrono::seconds(5));
  while (!closed) {
    t.expires_after(period);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed) break;
    const auto now = Clock::now();
    if (role == Role::Player && playing && over_udp()) {
      // Its packets go out whether or not it still listens: only its
      // requests and reports show that it does (RFC 2326 12.37).
      if (now - std::max(last_rx, last_udp_rx) > limit) {
        srv->logf(LogLevel::Info, "RTSP session " + fmt_endpoint(peer) + " closed: no keep-alive for " +
                                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - std::max(last_rx, last_udp_rx)).count()) + " s");
        close();
      }
      continue;
    }
    const bool busy = (role == Role::Player && playing) || (role == Role::Publisher && stream && stream->online);
    if (!busy && now - last_rx > limit + std::chrono::seconds(5)) {
      srv->logf(LogLevel::Info, "RTSP session " + fmt_endpoint(peer) + " closed: idle");
      close();
    }
  }
}

asio::awaitable<void> Connection::run() {
  srv->log_refusal(LogLevel::Debug, "connection", "RTSP connection from " + fmt_endpoint(peer));
  std::string buf;
  char tmp[16384];
  for (;;) {
    std::size_t at = 0;
    bool bad = false;
    while (at < buf.size() && !closed) {
      std::string_view rest(buf.data() + at, buf.size() - at);
      if (rest[0] == '$') {
        auto f = wire::parse_frame(rest);
        if (!f) break;
        on_frame(*f);
        at += f->consumed;
        continue;
      }
      auto p = wire::parse_request(rest);
      if (p.status == wire::Status::Incomplete) break;
      if (p.status == wire::Status::Bad) {
        srv->log_refusal(LogLevel::Warn, "bad", "RTSP " + fmt_endpoint(peer) + ": " + p.error);
        wire::Request none;
        reply(none, 400);
        close_after_flush = true;
        flush();
        bad = true;
        break;
      }
      handle(p.request);
      at += p.consumed;
    }
    buf.erase(0, at);
    if (bad || closed || close_after_flush) break;
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    last_rx = Clock::now();
    buf.append(tmp, n);
  }
  // Let a last reply go out (TEARDOWN, 400) before the socket closes.
  if (!closed && close_after_flush) {
    asio::steady_timer t(sock.get_executor());
    for (int i = 0; i < 40 && !closed && (writing || !queue.empty()); ++i) {
      t.expires_after(std::chrono::milliseconds(25));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  close();
  on_closed();
}

void Connection::on_closed() {
  --srv->connections;
  if (lan_source) {
    --srv->lan_connections;
    if (auto it = srv->per_source.find(*lan_source); it != srv->per_source.end() && --it->second == 0)
      srv->per_source.erase(it);
  }
  if (role == Role::Publisher && stream && stream->publisher.lock().get() == this) {
    srv->remove_stream(stream, "publisher left");
  } else if (role == Role::Player && stream) {
    auto& ps = stream->players;
    std::erase_if(ps, [this](const std::weak_ptr<Connection>& w) {
      auto c = w.lock();
      return !c || c.get() == this;
    });
    if (playing) srv->logf(LogLevel::Info, "player " + fmt_endpoint(peer) + " left " + stream->path);
  }
  stream.reset();
}

void Server::Impl::remove_stream(const std::shared_ptr<Stream>& s, const char* why) {
  auto it = streams.find(s->path);
  if (it != streams.end() && it->second == s) streams.erase(it);
  if (s->online) logf(LogLevel::Info, "stream " + s->path + " offline: " + why);
  s->online = false;
  // Its players see the end of the stream.
  auto players = std::move(s->players);
  for (auto& w : players)
    if (auto c = w.lock()) c->close();
}

void Connection::on_frame(const wire::Frame& f) {
  if (role != Role::Publisher || !stream || !stream->online) return;
  auto it = in_channels.find(f.channel);
  if (it == in_channels.end()) return;
  const auto [track, rtcp] = it->second;
  Stream& s = *stream;
  if (rtcp && track < s.clocks.size()) {
    if (auto sr = wire::parse_sender_report(f.payload)) {
      s.clocks[track].report = sr;
      s.clocks[track].report_at = Clock::now();
    }
  }
  if (!rtcp && f.payload.size() >= 12 && track < s.clocks.size()) {
    const auto* b = reinterpret_cast<const unsigned char*>(f.payload.data());
    auto& c = s.clocks[track];
    c.seen = true;
    c.seq = std::uint16_t((b[2] << 8) | b[3]);
    c.timestamp = (std::uint32_t(b[4]) << 24) | (std::uint32_t(b[5]) << 16) | (std::uint32_t(b[6]) << 8) | b[7];
    c.ssrc = (std::uint32_t(b[8]) << 24) | (std::uint32_t(b[9]) << 16) | (std::uint32_t(b[10]) << 8) | b[11];
  }
  s.total_bytes += f.payload.size();
  s.window_bytes += f.payload.size();
  const auto now = Clock::now();
  if (now - s.window_start >= std::chrono::seconds(1)) {
    const double secs = std::chrono::duration<double>(now - s.window_start).count();
    s.bytes_speed = static_cast<std::uint64_t>(double(s.window_bytes) / secs);
    s.window_bytes = 0;
    s.window_start = now;
  }
  for (auto& w : s.players) {
    auto c = w.lock();
    if (!c || !c->playing || track >= c->out.size() || !c->out[track].set) continue;
    const PlayerTrack& pt = c->out[track];
    if (pt.tcp) {
      std::string frame(4 + f.payload.size(), '\0');
      frame[0] = '$';
      frame[1] = static_cast<char>(pt.channel + (rtcp ? 1 : 0));
      frame[2] = static_cast<char>(f.payload.size() >> 8);
      frame[3] = static_cast<char>(f.payload.size() & 0xff);
      std::copy(f.payload.begin(), f.payload.end(), frame.begin() + 4);
      c->send(std::move(frame), true);
    } else {
      if (track >= srv->udp.size()) continue;
      auto bytes = std::make_shared<std::string>(f.payload);
      auto& sock = rtcp ? srv->udp[track]->rtcp : srv->udp[track]->rtp;
      sock.async_send_to(asio::buffer(*bytes), rtcp ? pt.rtcp : pt.rtp, [bytes](boost::system::error_code, std::size_t) {});
    }
  }
}

void Connection::handle(const wire::Request& req) {
  const std::string& m = req.method;
  if (srv->request_logs.take()) {
    const auto held = std::exchange(srv->requests_not_logged, 0);
    srv->logf(LogLevel::Debug, "RTSP " + fmt_endpoint(peer) + " " + m +
                                   (held ? " (" + std::to_string(held) + " requests before not logged)" : ""));
  } else {
    ++srv->requests_not_logged;
  }
  if (auto s = req.header("Session"); s && !session.empty()) {
    std::string_view id = s->substr(0, s->find(';'));
    if (id != session) return reply(req, 454);
  }
  std::string path;
  if (m != "OPTIONS" && m != "GET_PARAMETER" && m != "SET_PARAMETER") {
    auto p = wire::url_path(req.uri);
    if (!p && !(m == "TEARDOWN" || m == "PLAY" || m == "RECORD" || m == "PAUSE")) return reply(req, 400);
    if (p) path = *p;
  }

  if (m == "OPTIONS")
    return reply(req, 200, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, ANNOUNCE, RECORD, GET_PARAMETER, SET_PARAMETER\r\n");
  if (m == "GET_PARAMETER" || m == "SET_PARAMETER") return reply(req, 200, session.empty() ? "" : session_header());

  if (m == "ANNOUNCE") {
    // Publishing is for the application on this machine only.
    if (!peer.address().is_loopback()) {
      srv->log_refusal(LogLevel::Warn, "publisher", "refused publisher from " + fmt_endpoint(peer) + ": not a local address");
      return reply(req, 403);
    }
    if (role != Role::None) return reply(req, 455);
    auto as = wire::split_app_stream(path);
    if (!as) return reply(req, 400);
    auto tracks = wire::parse_sdp_tracks(req.body);
    if (tracks.empty()) return reply(req, 400);
    if (auto it = srv->streams.find(path); it != srv->streams.end() && it->second->publisher.lock()) {
      srv->logf(LogLevel::Warn, "refused publisher for " + path + ": already published");
      return reply(req, 406);
    }
    auto s = std::make_shared<Stream>();
    s->path = path;
    s->app = as->first;
    s->name = as->second;
    s->sdp = req.body;
    s->tracks = std::move(tracks);
    s->clocks.resize(s->tracks.size());
    s->publisher = weak_from_this();
    s->created_unix = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    srv->streams[path] = s;
    stream = s;
    role = Role::Publisher;
    srv->logf(LogLevel::Info, "publisher " + fmt_endpoint(peer) + " announced " + path);
    return reply(req, 200);
  }

  if (m == "SETUP") return handle_setup(req, path);

  if (m == "RECORD") {
    if (role != Role::Publisher || !stream || in_channels.empty()) return reply(req, 455);
    if (!stream->online) {
      stream->online = true;
      stream->since = Clock::now();
      stream->window_start = stream->since;
      srv->logf(LogLevel::Info, "stream " + stream->path + " online from " + fmt_endpoint(peer));
    }
    return reply(req, 200, session_header());
  }

  if (m == "DESCRIBE") {
    if (role == Role::Publisher) return reply(req, 455);
    auto it = srv->streams.find(path);
    if (it == srv->streams.end() || !it->second->online) return reply(req, 404);
    std::string base = req.uri;
    if (!base.ends_with('/')) base += '/';
    // The publisher described its stream from this machine; a player on the
    // network is told the address it reached.
    const auto here = plain(local.address());
    return reply(req, 200, "Content-Base: " + base + "\r\n",
                 wire::sdp_for_address(it->second->sdp, here.to_string(), here.is_v6()), "application/sdp");
  }

  if (m == "PLAY") {
    if (role != Role::Player || !stream || !stream->online) return reply(req, 455);
    if (!playing) {
      playing = true;
      stream->players.push_back(weak_from_this());
      srv->logf(LogLevel::Info, "player " + fmt_endpoint(peer) + " playing " + stream->path);
    }
    // Where each track's packets begin, so a player can line the tracks up
    // before the first sender report (RFC 2326 12.33).
    std::string info;
    for (std::size_t i = 0; i < out.size() && i < stream->clocks.size(); ++i) {
      if (!out[i].set) continue;
      const auto& c = stream->clocks[i];
      info += (info.empty() ? "RTP-Info: " : ",") + std::string("url=") + out[i].url;
      if (c.seen) info += ";seq=" + std::to_string(std::uint16_t(c.seq + 1)) + ";rtptime=" + std::to_string(stream->rtp_time_now(i));
    }
    if (!info.empty()) info += "\r\n";
    return reply(req, 200, session_header() + "Range: npt=0.000-\r\n" + info);
  }

  if (m == "PAUSE") {
    if (role != Role::Player || !stream) return reply(req, 455);
    if (playing) {
      playing = false;
      std::erase_if(stream->players, [this](const std::weak_ptr<Connection>& w) { return w.lock().get() == this; });
    }
    return reply(req, 200, session_header());
  }

  if (m == "TEARDOWN") {
    reply(req, 200);
    close_after_flush = true;
    return;
  }
  reply(req, 501);
}

void Connection::handle_setup(const wire::Request& req, const std::string& path) {
  auto header = req.header("Transport");
  auto t = header ? wire::parse_transport(*header) : std::nullopt;
  if (!t || t->multicast) return reply(req, 461);
  if (session.empty()) {
    char id[17];
    std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(srv->rng()));
    session = id;
  }

  if (role == Role::Publisher) {
    // The publisher's packets come over this connection only.
    if (!t->tcp || !t->interleaved) return reply(req, 461);
    auto track = stream->track_for(path);
    if (!track) return reply(req, 404);
    auto [a, b] = *t->interleaved;
    in_channels[a] = {*track, false};
    in_channels[b] = {*track, true};
    return reply(req, 200,
                 "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(a) + "-" + std::to_string(b) +
                     ";mode=record\r\n" + session_header());
  }
  if (t->record) return reply(req, 455);  // publishing starts with ANNOUNCE

  // The stream whose path the URL begins with, the longest such.
  std::shared_ptr<Stream> s;
  for (auto& [p, st] : srv->streams)
    if (st->online && (path == p || path.starts_with(p + "/")) && (!s || p.size() > s->path.size())) s = st;
  if (!s) return reply(req, 404);
  if (stream && stream != s) return reply(req, 459);
  auto track = s->track_for(path);
  if (!track) return reply(req, 404);
  stream = s;
  role = Role::Player;
  out.resize(s->tracks.size());
  PlayerTrack& pt = out[*track];
  pt.set = true;
  pt.tcp = t->tcp;
  pt.url = req.uri;
  std::string transport;
  if (t->tcp) {
    pt.channel = t->interleaved ? t->interleaved->first : int(*track * 2);
    if (pt.channel > 254) return reply(req, 461);
    transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(pt.channel) + "-" + std::to_string(pt.channel + 1);
  } else {
    if (!t->client_port || *track >= srv->udp.size()) {
      pt.set = false;
      return reply(req, 461);
    }
    // Packets go to the player's own address only, whatever ports it names.
    const auto addr = plain(peer.address());
    pt.rtp = udp::endpoint(addr, std::uint16_t(t->client_port->first));
    pt.rtcp = udp::endpoint(addr, std::uint16_t(t->client_port->second));
    const auto& pair = *srv->udp[*track];
    transport = "RTP/AVP;unicast;client_port=" + std::to_string(t->client_port->first) + "-" +
                std::to_string(t->client_port->second) + ";server_port=" +
                std::to_string(pair.rtp.local_endpoint().port()) + "-" +
                std::to_string(pair.rtcp.local_endpoint().port()) + ";source=" + plain(local.address()).to_string();
    if (const auto& c = s->clocks[*track]; c.seen) {
      char ssrc[9];
      std::snprintf(ssrc, sizeof ssrc, "%08X", c.ssrc);
      transport += ";ssrc=" + std::string(ssrc);
    }
    last_udp_rx = Clock::now();
  }
  reply(req, 200, "Transport: " + transport + "\r\n" + session_header());
}

// ---- HTTP API -----------------------------------------------------------------------------

asio::awaitable<void> Server::Impl::accept_http() {
  for (;;) {
    auto [ec, sock] = co_await http.async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopped || ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    auto self = shared_from_this();
    asio::co_spawn(io, [self, s]() { return self->serve_http(s); }, asio::detached);
  }
}

asio::awaitable<void> Server::Impl::serve_http(std::shared_ptr<tcp::socket> s) {
  asio::steady_timer deadline(io);
  deadline.expires_after(std::chrono::seconds(5));
  deadline.async_wait([s](boost::system::error_code ec) {
    boost::system::error_code ignored;
    if (!ec) s->close(ignored);
  });
  std::string head;
  char tmp[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > 16 * 1024) break;
    auto [ec, n] = co_await s->async_read_some(asio::buffer(tmp), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    head.append(tmp, n);
  }
  int status = 400;
  std::string body = R"({"code":-400,"msg":"bad request"})";
  if (auto t = wire::parse_http_head(head); t && head.find("\r\n\r\n") != std::string::npos) {
    std::tie(status, body) = api(*t);
    // The path only: the query carries the secret.
    logf(LogLevel::Debug, "API " + t->method + " " + t->path + " -> " + std::to_string(status));
  }
  const char* text = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 405 ? "Method Not Allowed" : "Bad Request";
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + text +
                  "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(*s, asio::buffer(r), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec;
  s->shutdown(tcp::socket::shutdown_both, ec);
  s->close(ec);
  deadline.cancel();
}

std::pair<int, std::string> Server::Impl::api(const wire::HttpTarget& r) {
  auto answer = [](int code, const std::string& msg) {
    ordered_json j = {{"code", code}, {"msg", msg}};
    return j.dump();
  };
  const bool list = r.path == "/index/api/getMediaList", players = r.path == "/index/api/getMediaPlayerList";
  if (!list && !players) return {404, answer(-404, "unknown api")};
  if (r.method != "GET" && r.method != "POST") return {405, answer(-405, "method not allowed")};
  const auto secret = r.get("secret");
  if (!secret || !same_secret(*secret, config.secret)) return {200, answer(-100, "secret is missing or incorrect")};

  auto matches = [&](const Stream& s) {
    if (!s.online) return false;
    if (auto v = r.get("schema"); v && *v != "rtsp") return false;
    if (auto v = r.get("vhost"); v && !v->empty() && *v != kVhost) return false;
    if (auto v = r.get("app"); v && *v != s.app) return false;
    if (auto v = r.get("stream"); v && *v != s.name) return false;
    return true;
  };

  if (list) {
    ordered_json data = ordered_json::array();
    for (auto& [path, s] : streams) {
      if (!matches(*s)) continue;
      std::size_t readers = 0;
      for (auto& w : s->players)
        if (auto c = w.lock(); c && c->playing) ++readers;
      ordered_json tracks = ordered_json::array();
      for (auto& t : s->tracks) {
        std::string codec = t.codec == "MPEG4-GENERIC" || t.codec == "mpeg4-generic" ? "AAC" : t.codec;
        tracks.push_back({{"codec_id_name", codec}, {"codec_type", t.media == "video" ? 0 : t.media == "audio" ? 1 : -1}, {"ready", true}});
      }
      ordered_json origin = ordered_json::object();
      if (auto pub = s->publisher.lock())
        origin = {{"identifier", std::to_string(pub->id)}, {"local_ip", pub->local.address().to_string()},
                  {"local_port", pub->local.port()}, {"peer_ip", pub->peer.address().to_string()},
                  {"peer_port", pub->peer.port()}};
      data.push_back({{"app", s->app},
                      {"stream", s->name},
                      {"schema", "rtsp"},
                      {"vhost", kVhost},
                      {"readerCount", readers},
                      {"totalReaderCount", readers},
                      {"bytesSpeed", s->bytes_speed},
                      {"totalBytes", s->total_bytes},
                      {"aliveSecond", std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - s->since).count()},
                      {"createStamp", s->created_unix},
                      {"originType", 1},
                      {"originTypeStr", "rtsp_push"},
                      {"originSock", origin},
                      {"tracks", tracks}});
    }
    ordered_json j = {{"code", 0}, {"data", data}};
    return {200, j.dump()};
  }

  if (!r.get("app") || !r.get("stream")) return {200, answer(-300, "app and stream are required")};
  std::shared_ptr<Stream> found;
  for (auto& [path, s] : streams)
    if (matches(*s)) found = s;
  if (!found) return {200, answer(-500, "stream not found")};
  ordered_json data = ordered_json::array();
  for (auto& w : found->players) {
    auto c = w.lock();
    if (!c || !c->playing) continue;
    data.push_back({{"identifier", std::to_string(c->id)},
                    {"local_ip", c->local.address().to_string()},
                    {"local_port", c->local.port()},
                    {"peer_ip", c->peer.address().to_string()},
                    {"peer_port", c->peer.port()},
                    {"typeid", "RtspSession"}});
  }
  ordered_json j = {{"code", 0}, {"data", data}};
  return {200, j.dump()};
}

// ---- Server -------------------------------------------------------------------------------

Server::Server(asio::io_context& io, Config config, LogFn log)
    : impl_(std::make_shared<Impl>(io, std::move(config), std::move(log))) {}
Server::~Server() { stop(); }

std::expected<void, std::string> Server::start() { return impl_->start(); }

void Server::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->rtsp.close(ec);
  impl_->http.close(ec);
  for (auto& pair : impl_->udp) {
    pair->rtp.close(ec);
    pair->rtcp.close(ec);
  }
  auto streams = impl_->streams;
  for (auto& [p, s] : streams) {
    if (auto pub = s->publisher.lock()) pub->close();
    impl_->remove_stream(s, "server stopping");
  }
}

std::uint16_t Server::rtsp_port() const { return impl_->rtsp.local_endpoint().port(); }
std::uint16_t Server::api_port() const { return impl_->http.local_endpoint().port(); }
std::pair<std::uint16_t, std::uint16_t> Server::udp_ports(std::size_t track) const {
  const auto& pair = *impl_->udp.at(track);
  return {pair.rtp.local_endpoint().port(), pair.rtcp.local_endpoint().port()};
}
std::pair<int, std::string> Server::api(const wire::HttpTarget& request) { return impl_->api(request); }

}  // namespace media_server
