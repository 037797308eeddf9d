#include "direct/producers.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <array>

namespace direct {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
namespace log = common::logging;

std::atomic<bool> DROP_UNTIL_KEYFRAME{false};
ChannelTimings g_channel_timings;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTok);
}

std::uint64_t unix_micros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}
std::uint64_t unix_millis() { return unix_micros() / 1000; }

long long ms_since(Instant t) {
  const auto now = Clock::now();
  return now > t ? std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count() : 0;
}

bool valid_utf8(std::string_view s) { return common::utf8::lossy(s) == s; }

enum class Connect { Ok, TimedOut, Failed };

// Resolves and connects within `limit`; the error text on failure.
awaitable<std::pair<Connect, std::string>> connect_within(tcp::socket& socket, const std::string& host,
                                                          std::uint16_t port, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto attempt = [&]() -> awaitable<error_code> {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kTok);
    if (rec) co_return rec;
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, kTok);
    co_return cec;
  };
  asio::steady_timer timer(ex, limit);
  auto raced = co_await (attempt() || timer.async_wait(kTok));
  if (raced.index() == 1) {
    error_code ignored;
    socket.close(ignored);
    co_return std::pair{Connect::TimedOut, std::string("timed out")};
  }
  const error_code ec = std::get<0>(raced);
  if (ec) {
    error_code ignored;
    socket.close(ignored);
    co_return std::pair{Connect::Failed, ec.message()};
  }
  co_return std::pair{Connect::Ok, std::string()};
}

// How a channel names itself in its connect lines; {where}, {attempt},
// {timeouts} and {err} are filled in.
struct ConnectLines {
  const char* timed_out;
  const char* failed;
  const char* channel;  // of the network warning
};

// Connects, pausing between attempts, until connected (true) or switched off
// (false). `count` carries the consecutive time-outs and whether the network
// warning went out, so a channel that reconnects keeps them.
struct ConnectCount {
  std::uint32_t timeouts = 0;
  bool warned = false;
};
awaitable<bool> connect_retrying(tcp::socket& socket, const std::string& host, std::uint16_t port,
                                 const Running& running, host::Host& app, const StatsHandle& stats,
                                 const ConnectLines& lines, const std::string& where, ConnectCount& count) {
  std::int32_t attempt = 0;
  for (;;) {
    if (!running->get()) co_return false;
    auto [outcome, err] = co_await connect_within(socket, host, port, g_channel_timings.connect_timeout);
    if (outcome == Connect::Ok) co_return true;
    if (outcome == Connect::TimedOut) {
      ++count.timeouts;
      log::error(kStreamTarget, fmt::format(fmt::runtime(lines.timed_out), fmt::arg("where", where),
                                            fmt::arg("attempt", attempt), fmt::arg("timeouts", count.timeouts)));
      ++attempt;
      if (count.timeouts >= 3 && !count.warned) {
        count.warned = true;
        emit_network_warning(app, stats->session_id, lines.channel, host, port, count.timeouts);
      }
    } else {
      count.timeouts = 0;
      log::error(kStreamTarget, fmt::format(fmt::runtime(lines.failed), fmt::arg("where", where),
                                            fmt::arg("err", err), fmt::arg("attempt", attempt)));
      ++attempt;
    }
    co_await sleep_for(g_channel_timings.retry_pause);
  }
}

constexpr ConnectLines kVideoLines{
    "tidelink-tcp | Connect to Video port {where} timed out (attempt {attempt}, consecutive timeouts {timeouts})",
    "tidelink-tcp | Failed to connect to Video port: {err}, retrying in 500ms... (attempt {attempt})", "video"};
constexpr ConnectLines kAudioLines{
    "tidelink-tcp | Connect to audio port {where} timed out (attempt {attempt}, consecutive timeouts {timeouts})",
    "tidelink-tcp | Failed to connect to audio port {where}: {err} (attempt {attempt})", "audio"};
constexpr ConnectLines kControlLines{
    "tidelink-tcp | Connect to Control port {where} timed out (attempt {attempt}, consecutive timeouts {timeouts})",
    "tidelink-tcp | Failed to connect to Control port {where}: {err} (attempt {attempt})", "control"};

// Writes all of `data` within `limit` (no limit when zero).
awaitable<bool> write_all(tcp::socket& socket, asio::const_buffer data, std::chrono::milliseconds limit) {
  if (limit.count() == 0) {
    auto [ec, n] = co_await asio::async_write(socket, data, kTok);
    co_return !ec && n == data.size();
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto raced = co_await (asio::async_write(socket, data, kTok) || timer.async_wait(kTok));
  if (raced.index() == 1) co_return false;
  auto [ec, n] = std::get<0>(raced);
  co_return !ec && n == data.size();
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

template <class T>
void drain(common::Receiver<T>& rx) {
  while (rx.try_recv()) {
  }
}

// --- video -----------------------------------------------------------------------------------

std::uint64_t video_rate_bps(const std::optional<AbrState>& abr) {
  if (!abr) return 12'000'000;
  const std::uint64_t kbps = abr->read_bitrate_kbps();
  return kbps < 1000 ? 1'000'000 : kbps * 1000;
}

template <class F>
void with_controller(const std::optional<AbrState>& abr, F f) {
  if (!abr) return;
  auto g = abr->controller->lock();
  if (g && **g) f(***g);
}

void busy_wait_until(Instant due) {
  while (Clock::now() < due) __builtin_ia32_pause();
}

struct VideoTask {
  std::string host;
  std::uint16_t port;
  common::Receiver<VideoPacket> rx;
  Running running;
  StatsHandle stats;
  std::optional<AbrState> abr;
  host::Host* app;

  std::uint32_t seq = 1;

  void drop_for_loss() {
    drain(rx);
    DROP_UNTIL_KEYFRAME = true;
  }

  // Writes one frame; false on a failed or timed-out write.
  awaitable<bool> send(tcp::socket& socket, const VideoPacket& p) {
    std::array<std::uint8_t, 16> head{};
    put_be64(head.data(), p.pts);
    put_be32(head.data() + 8, static_cast<std::uint32_t>(p.payload.size() + 4));
    put_be32(head.data() + 12, (p.key_frame ? 0x80000000u : 0u) | (seq & 0x7FFFFFFFu));
    if (!co_await write_all(socket, asio::buffer(head.data(), 12), 10s)) co_return false;
    if (!co_await write_all(socket, asio::buffer(head.data() + 12, 4), 10s)) co_return false;
    const auto start = Clock::now();
    std::size_t written = 0;
    while (written < p.payload.size()) {
      const std::size_t n = std::min<std::size_t>(65536, p.payload.size() - written);
      if (!co_await write_all(socket, asio::buffer(p.payload.data() + written, n), 10s)) {
        DROP_UNTIL_KEYFRAME = true;
        with_controller(abr, [](auto& c) { c.on_video_backpressure("tcp_write_timeout"); });
        co_return false;
      }
      written += n;
      if (written == p.payload.size()) break;
      // Pacing at three times the target rate: sleep most of the gap, spin the rest.
      const std::uint64_t pace = 3 * video_rate_bps(abr);
      const auto due = start + Nanos(static_cast<long long>(written * 8ull * 1'000'000'000ull / pace));
      const auto now = Clock::now();
      if (now >= due) continue;
      const auto remaining = due - now;
      if (remaining > 15ms) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
        co_await sleep_for(std::chrono::milliseconds(ms - 10));
      }
      busy_wait_until(due);
    }
    stats->bytes_sent += p.payload.size() + 16;
    ++stats->video_frames_sent;
    ++seq;
    co_return true;
  }

  awaitable<void> run() {
    const std::string address = host + ":" + std::to_string(port);
    ConnectCount count;  // kept across reconnects
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      if (!running->get()) {
        log::info(kStreamTarget, "tidelink-tcp | Video loop ended");
        co_return;
      }
      log::info(kStreamTarget, "tidelink-tcp | Connecting to Video port: " + address);
      tcp::socket socket(ex);
      if (!co_await connect_retrying(socket, host, port, running, *app, stats, kVideoLines, address, count)) co_return;
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      seq = 1;
      drop_for_loss();

      for (;;) {
        if (!running->get()) {
          socket.close(ignored);
          log::info(kStreamTarget, "tidelink-tcp | Video loop ended");
          co_return;
        }
        auto got = co_await rx.recv_for(50ms);
        if (!got.item) {
          if (got.closed) {
            socket.close(ignored);
            co_return;
          }
          continue;
        }
        VideoPacket& p = *got.item;
        const long long age = ms_since(p.enqueued);
        if (age >= 800) {
          log::warn(kStreamTarget, fmt::format("tidelink-tcp-tx | Sender TCP queue bufferbloat > 800ms detected "
                                               "(seq={}, queued={}ms)! Dropping frame.",
                                               seq, age));
          drop_for_loss();
          ++stats->bufferbloat_flushes;
          if (abr) {
            abr->keyframe_requested->exchange(true);
            with_controller(abr, [](auto& c) { c.on_video_backpressure(kQueueFullReason); });
          }
          continue;
        }
        if (age < 50)
          with_controller(abr, [](auto& c) {
            c.clear_backpressure_streak();
            c.slow_rise_bitrate_if_stable("queue_healthy", false);
          });
        if (p.key_frame) {
          const std::uint64_t rate = video_rate_bps(abr);
          const std::uint64_t limit = rate * 3 / 8;
          bool dropped = false;
          if (age / 1000 > 2) {
            log::warn(kStreamTarget, fmt::format("Dropping STALE I-frame (seq={}) that sat in queue for {}s", seq,
                                                 age / 1000));
            dropped = true;
          } else if (p.payload.size() > limit) {
            log::warn(kStreamTarget, fmt::format("Dropping OVERSIZED I-frame (seq={}, size={} bytes, max_allowed={} "
                                                 "bytes for {}bps)",
                                                 seq, p.payload.size(), limit, rate));
            dropped = true;
          }
          if (dropped) {
            ++stats->keyframe_drops;
            drop_for_loss();
            if (abr) {
              abr->keyframe_requested->exchange(true);
              with_controller(abr, [](auto& c) { c.on_video_backpressure("oversized_iframe"); });
            }
            continue;
          }
          DROP_UNTIL_KEYFRAME = false;
        } else if (DROP_UNTIL_KEYFRAME) {
          continue;
        }
        if (co_await send(socket, p)) continue;
        // A lost connection: the next one starts over at a key frame.
        if (!running->get()) {
          socket.close(ignored);
          log::info(kStreamTarget, "tidelink-tcp | Video loop ended");
          co_return;
        }
        log::warn(kStreamTarget, "tidelink-tcp | Video socket disconnected, waiting before reconnecting...");
        co_await sleep_for(g_channel_timings.retry_pause);
        socket.close(ignored);
        break;
      }
    }
  }
};

// --- audio -----------------------------------------------------------------------------------

constexpr std::array<std::uint8_t, 2> kAudioConfig = {0x11, 0x90};
constexpr std::array<std::uint8_t, 9> kSilentFrame = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C, 0x00, 0x00, 0x00};
constexpr std::uint64_t kSilentStepUs = 21'333;
constexpr Nanos kSilentStep{21'333'000};

struct AudioTask {
  std::string host;
  std::uint16_t port;
  common::Receiver<AudioPacket> rx;
  Running running;
  StatsHandle stats;
  host::Host* app;

  static awaitable<bool> write_frame(tcp::socket& socket, std::uint8_t type, std::uint64_t pts, std::uint32_t seq,
                                     std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, 17> head{};
    head[0] = type;
    put_be64(head.data() + 1, pts);
    put_be32(head.data() + 9, static_cast<std::uint32_t>(payload.size() + 4));
    put_be32(head.data() + 13, seq);
    if (!co_await write_all(socket, asio::buffer(head.data(), 13), 0ms)) co_return false;
    if (!co_await write_all(socket, asio::buffer(head.data() + 13, 4), 0ms)) co_return false;
    if (!payload.empty() && !co_await write_all(socket, asio::buffer(payload.data(), payload.size()), 0ms))
      co_return false;
    co_return true;
  }

  awaitable<void> run() {
    log::info(kStreamTarget, "tidelink-tcp | Delaying audio connection by 1600ms to wait for AUDIO_READY...");
    co_await sleep_for(g_channel_timings.audio_delay);
    if (!running->get()) co_return;
    log::info(kStreamTarget, fmt::format("tidelink-tcp | Audio thread connecting to {}:{}...", host, port));
    tcp::socket socket(co_await asio::this_coro::executor);
    ConnectCount count;
    if (!co_await connect_retrying(socket, host, port, running, *app, stats, kAudioLines, std::to_string(port), count))
      co_return;
    log::info(kStreamTarget, "tidelink-tcp | Audio socket connected successfully.");
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::uint32_t seq = 0;

    if (auto checked = adts_config_from_audio_specific_config(kAudioConfig); !checked) {
      log::error(kStreamTarget, "tidelink-tcp | Invalid AAC config for TV audio path: " + checked.error());
      socket.close(ignored);
      co_return;
    }
    if (!co_await write_frame(socket, 3, 0, seq, kAudioConfig)) {
      socket.close(ignored);
      co_return;
    }
    ++seq;
    stats->bytes_sent += 19;
    stats->audio_bytes_sent += 19;
    std::uint64_t last_pts = unix_micros();
    Instant last_send = Clock::now();

    for (;;) {
      if (!running->get()) break;
      auto got = co_await rx.recv_for(5ms);
      if (got.item) {
        const AudioPacket& p = *got.item;
        last_pts = p.pts;
        last_send = Clock::now();
        if (!co_await write_frame(socket, p.config ? 3 : 1, p.pts, seq, p.payload)) break;
        stats->bytes_sent += p.payload.size() + 17;
        stats->audio_bytes_sent += p.payload.size() + 17;
        ++seq;
        continue;
      }
      if (got.closed) break;
      if (ms_since(last_send) < 100) continue;
      last_pts += kSilentStepUs;
      if (!co_await write_frame(socket, 1, last_pts, seq, kSilentFrame)) break;
      stats->bytes_sent += 26;
      stats->audio_bytes_sent += 26;
      ++seq;
      last_send += kSilentStep;
    }
    log::info(kStreamTarget, "tidelink-tcp | Audio loop ended");
    socket.close(ignored);
  }
};

}  // namespace

// --- control ---------------------------------------------------------------------------------

struct ControlChannelProducer::Shared {
  std::mutex m;
  std::vector<common::TaskHandle> readers;
  std::vector<common::TaskHandle> all;  // every reader started, for joining
  bool stopped = false;
  // A reader started after the producer's stop is ended at once.
  void add(common::TaskHandle h) {
    {
      std::lock_guard l(m);
      all.push_back(h);
      if (!stopped) {
        readers.push_back(h);
        return;
      }
    }
    h.abort();
  }
  std::vector<common::TaskHandle> take(bool stopping = false) {
    std::lock_guard l(m);
    stopped = stopped || stopping;
    return std::exchange(readers, {});
  }
  std::vector<common::TaskHandle> list() {
    std::lock_guard l(m);
    return all;
  }
};

std::string build_hello(const VideoParams& v, bool audio_enabled, const std::string& session_id) {
  std::string hello = fmt::format("HELLO|role=phone|transport=tcp|video={}x{}|fps={}|targetFps={}|bitrateKbps={}|"
                                  "maxBitrateKbps={}|audio={}|audioCodec=aac|playMode=low_latency",
                                  v.width, v.height, v.fps, v.fps, v.bitrate_kbps, v.bitrate_kbps,
                                  audio_enabled ? 1 : 0);
  if (!session_id.empty()) hello += "|sessionId=" + session_id;
  return hello;
}

bool goes_by_udp(std::string_view t) {
  return t.starts_with("PING") || t.starts_with("PONG") || t.starts_with("HEALTH_REPORT") ||
         t.find("overloaded=") != std::string_view::npos;
}

std::optional<std::string> pong_for(std::string_view text) {
  if (text.size() < 7 || !text.starts_with("PING|") || text.substr(5, 2) != "t=") return std::nullopt;
  return "PONG|t=" + std::string(text.substr(7)) + "|pt=" + std::to_string(unix_micros());
}

namespace {

struct ControlTask {
  std::string host;
  std::uint16_t port;
  common::Receiver<std::string> rx;
  ControlSender tx;
  Running running;
  VideoParams video;
  bool audio_enabled;
  AbrState abr;
  StatsHandle stats;
  host::Host* app;
  std::string session_id;
  std::shared_ptr<ControlChannelProducer::Shared> shared;

  static awaitable<bool> send_msg(tcp::socket& w, std::string_view text) {
    std::array<std::uint8_t, 4> head{};
    put_be32(head.data(), static_cast<std::uint32_t>(text.size()));
    if (!co_await write_all(w, asio::buffer(head), 0ms)) co_return false;
    if (!text.empty() && !co_await write_all(w, asio::buffer(text.data(), text.size()), 0ms)) co_return false;
    co_return true;
  }

  static void handle_text(std::string_view text, const ControlSender& tx, const AbrState& abr,
                          TidelinkSessionStats& stats) {
    if (text.size() >= 5 && text.starts_with("PING|")) {
      if (auto pong = pong_for(text)) tx.send(std::move(*pong));
      return;
    }
    handle_control_message(tx, text, abr, stats);
  }

  // Waits up to `limit` for the socket to turn readable, consuming nothing.
  template <class Socket>
  static awaitable<int> readable_within(Socket& s, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto raced = co_await (s.async_wait(Socket::wait_read, kTok) || timer.async_wait(kTok));
    if (raced.index() == 1) co_return 0;                   // time passed
    co_return std::get<0>(std::get<0>(raced)) ? -1 : 1;  // error / readable
  }

  static awaitable<void> tcp_reader(tcp::socket r, Running running, ControlSender tx, AbrState abr, StatsHandle stats) {
    error_code ec;
    r.non_blocking(true, ec);
    std::array<std::uint8_t, 4> head{};
    std::size_t have = 0;
    for (;;) {
      if (!running->get()) co_return;
      const int ready = co_await readable_within(r, 500ms);
      if (ready < 0) co_return;
      if (ready == 0) continue;
      const std::size_t n = r.read_some(asio::buffer(head.data() + have, 4 - have), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec || n == 0) co_return;
      have += n;
      if (have < 4) continue;
      have = 0;
      const std::uint32_t len = (std::uint32_t(head[0]) << 24) | (std::uint32_t(head[1]) << 16) |
                                (std::uint32_t(head[2]) << 8) | head[3];
      if (len == 0) continue;
      // Longer frames than 65,535 bytes are not the TV's: end as on a read error.
      if (len > 0xFFFF) co_return;
      std::string payload(len, '\0');
      auto [rec, got] = co_await asio::async_read(r, asio::buffer(payload), kTok);
      if (rec || got != len) co_return;
      if (!valid_utf8(payload)) continue;
      handle_text(payload, tx, abr, *stats);
    }
  }

  static awaitable<void> udp_reader(udp::socket s, udp::endpoint target, Running running, ControlSender tx,
                                    AbrState abr, StatsHandle stats) {
    error_code ec;
    s.non_blocking(true, ec);
    std::vector<char> buffer(65536);
    Instant last_datagram = Clock::now() - 10s;
    for (;;) {
      if (!running->get()) co_return;
      if (Clock::now() - last_datagram >= 2s) s.send_to(asio::buffer("UDP_BIND", 8), target, 0, ec);
      const int ready = co_await readable_within(s, 500ms);
      if (ready < 0) co_return;
      if (ready == 0) continue;
      udp::endpoint from;
      const std::size_t n = s.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      // ICMP errors of our own sends show as refused receives; they are no datagram.
      if (ec == asio::error::connection_refused) continue;
      if (ec) co_return;
      if (from.address() != target.address()) continue;
      last_datagram = Clock::now();
      std::string_view text(buffer.data(), n);
      if (!valid_utf8(text)) continue;
      handle_text(text, tx, abr, *stats);
    }
  }

  awaitable<void> run() {
    auto ex = co_await asio::this_coro::executor;
    log::info(kStreamTarget, fmt::format("tidelink-tcp | Connecting to Control port: {}:{}", host, port));
    tcp::socket w(ex);
    ConnectCount count;
    if (!co_await connect_retrying(w, host, port, running, *app, stats, kControlLines, std::to_string(port), count))
      co_return;
    error_code ec;
    w.set_option(tcp::no_delay(true), ec);

    udp::socket side(ex);
    side.open(udp::v4(), ec);
    if (!ec) side.bind(udp::endpoint(udp::v4(), 0), ec);
    if (ec) {
      log::error(kStreamTarget, "tidelink-tcp | Failed to bind UDP control socket: " + ec.message());
      w.close(ec);
      co_return;
    }
    udp::endpoint target;
    {
      udp::resolver resolver(ex);
      auto [rec, found] = co_await resolver.async_resolve(udp::v4(), host, std::to_string(port), kTok);
      if (rec || found.empty()) {
        // The TCP connection resolved this host a moment ago; without it there is no side channel.
        w.close(ec);
        co_return;
      }
      target = found.begin()->endpoint();
    }
    side.send_to(asio::buffer("UDP_BIND", 8), target, 0, ec);

    // The readers get their own socket objects over duplicated descriptors,
    // so no socket object is used by two tasks.
    tcp::socket r(ex);
    udp::socket side_reader(ex);
    {
      const int rfd = ::dup(w.native_handle());
      const int ufd = ::dup(side.native_handle());
      if (rfd >= 0) r.assign(tcp::v4(), rfd, ec);
      if (ufd >= 0) side_reader.assign(udp::v4(), ufd, ec);
      if (rfd < 0 || ufd < 0) {
        if (rfd >= 0) r.close(ec);
        else if (ufd >= 0) ::close(ufd);
        w.close(ec);
        co_return;
      }
    }

    tx.send(build_hello(video, audio_enabled, session_id));
    shared->add(common::spawn_task(ex, tcp_reader(std::move(r), running, tx, abr, stats), "tidelink control tcp reader"));
    shared->add(common::spawn_task(ex, udp_reader(std::move(side_reader), target, running, tx, abr, stats),
                                   "tidelink control udp reader"));

    // Also when this task is aborted: its readers end with it.
    struct EndReaders {
      std::shared_ptr<ControlChannelProducer::Shared> s;
      ~EndReaders() {
        for (auto& h : s->take()) h.abort();
      }
    } end_readers{shared};

    const Instant connected_at = Clock::now();
    Instant last_ping = connected_at;
    bool audio_ready_sent = !audio_enabled;
    for (;;) {
      if (!running->get()) break;
      if (!audio_ready_sent && Clock::now() - connected_at > 1500ms) {
        if (!co_await send_msg(w, "AUDIO_READY|codec=aac|sampleRate=48000|channels=2")) break;
        audio_ready_sent = true;
      }
      if (Clock::now() - last_ping > 2000ms) {
        if (!co_await send_msg(w, "PING|t=" + std::to_string(unix_millis()))) break;
        last_ping = Clock::now();
      }
      auto got = co_await rx.recv_for(50ms);
      if (!got.item) continue;
      const std::string& text = *got.item;
      if (goes_by_udp(text)) {
        side.send_to(asio::buffer(text), target, 0, ec);
        continue;
      }
      if (!co_await send_msg(w, text)) break;
    }
    w.shutdown(tcp::socket::shutdown_send, ec);
    w.close(ec);
    side.close(ec);
  }
};

}  // namespace

// --- producers -------------------------------------------------------------------------------

VideoChannelProducer::VideoChannelProducer(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

void VideoChannelProducer::start(std::optional<AbrState> abr, StatsHandle stats, host::Host& app) {
  std::lock_guard l(m_);
  if (running_->exchange(true)) return;
  abr_ = abr;
  stats_ = stats;
  auto [tx, rx] = common::make_channel<VideoPacket>(app.executor());
  frame_tx_ = std::move(tx);
  auto task = std::make_shared<VideoTask>(VideoTask{host_, port_, std::move(rx), running_, stats_, abr_, &app});
  task_ = common::spawn_task(
      app.executor(), [](std::shared_ptr<VideoTask> t) -> awaitable<void> { co_await t->run(); }(task),
      "tidelink video");
}

void VideoChannelProducer::stop() {
  std::lock_guard l(m_);
  running_->set(false);
  frame_tx_.reset();
  task_.abort();
  task_ = {};
}

common::Sender<VideoPacket> VideoChannelProducer::frame_tx() const {
  std::lock_guard l(m_);
  return frame_tx_;
}
common::TaskHandle VideoChannelProducer::task() const {
  std::lock_guard l(m_);
  return task_;
}

AudioChannelProducer::AudioChannelProducer(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

void AudioChannelProducer::start(StatsHandle stats, host::Host& app) {
  running_->set(true);
  std::lock_guard l(m_);
  stats_ = stats;
  auto [tx, rx] = common::make_channel<AudioPacket>(app.executor());
  frame_tx_ = std::move(tx);
  auto task = std::make_shared<AudioTask>(AudioTask{host_, port_, std::move(rx), running_, stats_, &app});
  task_ = common::spawn_task(
      app.executor(), [](std::shared_ptr<AudioTask> t) -> awaitable<void> { co_await t->run(); }(task),
      "tidelink audio");
}

void AudioChannelProducer::stop() {
  running_->set(false);
  std::lock_guard l(m_);
  frame_tx_.reset();
  task_.abort();
  task_ = {};
}

common::Sender<AudioPacket> AudioChannelProducer::frame_tx() const {
  std::lock_guard l(m_);
  return frame_tx_;
}
common::TaskHandle AudioChannelProducer::task() const {
  std::lock_guard l(m_);
  return task_;
}

ControlChannelProducer::ControlChannelProducer(std::string host, std::uint16_t port)
    : host_(std::move(host)), port_(port) {}

void ControlChannelProducer::start(VideoParams video, bool audio_enabled, AbrState abr, StatsHandle stats,
                                   host::Host& app, std::string session_id) {
  running_->set(true);
  auto [tx, rx] = common::make_channel<std::string>(app.executor());
  // The delegate holds the four value cells, not the controller's own cell:
  // the controller owns the delegate, and that would keep the session alive.
  AbrState cells = abr;
  cells.controller.reset();
  auto delegate = std::make_unique<DirectAbrDelegate>(cells, tx);
  const QualityTier tier = tier_from_number(abr.read_tier());
  auto controller = std::make_unique<AdaptiveStreamingController>(std::move(delegate), tier, video.bitrate_kbps);
  controller->set_max_tier(tier);
  // Switched off: it only counts, logs and writes its status line.
  controller->enabled = false;
  DirectAbrDelegate(cells, tx).execute_action(abr_action::Log{"tidelink-adaptive | ABR 动态升降档功能已被关闭"});
  if (auto g = abr.controller->lock()) **g = std::move(controller);

  auto shared = std::make_shared<Shared>();
  auto task = std::make_shared<ControlTask>(ControlTask{host_, port_, std::move(rx), tx, running_, video,
                                                        audio_enabled, abr, stats, &app, std::move(session_id),
                                                        shared});
  auto handle = common::spawn_task(
      app.executor(), [](std::shared_ptr<ControlTask> t) -> awaitable<void> { co_await t->run(); }(task),
      "tidelink control");
  std::lock_guard l(m_);
  stats_ = stats;
  every_.push_back(handle);
  tasks_.push_back(std::move(handle));
  shared_.push_back(std::move(shared));
}

void ControlChannelProducer::stop() {
  running_->set(false);
  std::vector<common::TaskHandle> tasks;
  std::vector<std::shared_ptr<Shared>> shared;
  {
    std::lock_guard l(m_);
    tasks = std::exchange(tasks_, {});
    shared = shared_;
  }
  for (auto& t : tasks) t.abort();
  // The readers end at once too, instead of on their next look at the switch.
  for (auto& s : shared)
    for (auto& r : s->take(true)) r.abort();
}

std::vector<common::TaskHandle> ControlChannelProducer::tasks() const {
  std::lock_guard l(m_);
  std::vector<common::TaskHandle> all = every_;
  for (auto& s : shared_)
    for (auto& r : s->list()) all.push_back(r);
  return all;
}

awaitable<bool> wait_finished(std::vector<common::TaskHandle> tasks, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    bool all = true;
    for (auto& t : tasks) all = all && t.finished();
    if (all) co_return true;
    if (Clock::now() >= end) co_return false;
    co_await sleep_for(5ms);
  }
}

}  // namespace direct
