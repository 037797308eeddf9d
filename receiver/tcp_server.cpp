#include "receiver/tcp_server.hpp"

#include "common/async_signals.hpp"
#include "common/log.hpp"
#include "receiver/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <random>

namespace receiver::tcp_server {

namespace asio = boost::asio;
namespace log = common::logging;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

std::atomic<std::uint64_t> CONTROL_UDP_PING_LAST_LOG_MS{0};

// Awaitables go into a variable before their co_await wherever the call
// carries temporaries with destructors: GCC 12 destroys those twice.

namespace {

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr std::uint64_t kRefusalLogWindowMs = 5'000;

std::string endpoint_text(const tcp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }
std::string endpoint_text(const udp::endpoint& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Counts a channel's open connections and says whether another may open.
struct Admission {
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint64_t> last_refusal_log_ms{0};

  // A refusal is logged at warning level at most once in 5 s, so a host that
  // keeps trying cannot fill the log.
  void log_refusal(const std::string& text) {
    const auto now = wire::wall_millis();
    const auto last = last_refusal_log_ms.load();
    if (now - std::min(now, last) > kRefusalLogWindowMs || last == 0) {
      last_refusal_log_ms.store(now);
      log::warn(kTarget, text);
    } else {
      log::debug(kTarget, text);
    }
  }
};

// An admitted connection's place in its channel's count and in its peer
// address's, for as long as it is open.
struct OpenSlot {
  OpenSlot(std::shared_ptr<Admission> a, ControlHandle c, std::string peer_ip, bool is_control)
      : admission(std::move(a)), control(std::move(c)), ip(std::move(peer_ip)), control_channel(is_control) {
    ++admission->open;
    if (!control) return;
    std::lock_guard l(control->mutex);
    auto& p = control->open_peers[ip];
    ++(control_channel ? p.control : p.media);
    last_seen = p.last_seen_ms;
    seen();
    if (control->session_peer == ip) control->session_pending_since.reset();
  }
  // A frame arrived.
  void seen() {
    if (last_seen) last_seen->store(steady_millis(std::chrono::steady_clock::now()), std::memory_order_relaxed);
  }
  ~OpenSlot() {
    --admission->open;
    if (!control) return;
    std::lock_guard l(control->mutex);
    auto it = control->open_peers.find(ip);
    if (it == control->open_peers.end()) return;
    auto& n = control_channel ? it->second.control : it->second.media;
    if (n > 0) --n;
    if (it->second.control + it->second.media == 0) control->open_peers.erase(it);
  }
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;
  std::shared_ptr<Admission> admission;
  ControlHandle control;
  std::string ip;
  bool control_channel;
  std::shared_ptr<std::atomic<std::int64_t>> last_seen;
};

// Which of a channel's connections feeds the backend: one stream at a time,
// so a second connection (a stale one, a reconnect, garbage) cannot mix its
// frames into the stream in progress. A newer connection takes over only
// when the current one has gone quiet and it starts a stream itself (a key
// frame, an audio config).
class MediaSource {
 public:
  explicit MediaSource(std::chrono::milliseconds takeover) : takeover_(takeover) {}
  std::uint64_t new_id() { return ++last_id_; }

  bool accept(std::uint64_t id, bool starts_stream, const char* channel, const std::string& peer) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard l(m_);
    if (active_ == id) {
      last_ = now;
      return true;
    }
    if (active_ == 0 || (starts_stream && now - last_ >= takeover_)) {
      if (active_ != 0)
        log::warn(kTarget, std::string("[Tidelink Receiver] ") + channel + " connection " + peer +
                               " takes over from a connection that went quiet");
      active_ = id;
      last_ = now;
      return true;
    }
    return false;
  }
  void ended(std::uint64_t id) {
    std::lock_guard l(m_);
    if (active_ == id) active_ = 0;
  }

 private:
  const std::chrono::milliseconds takeover_;
  std::atomic<std::uint64_t> last_id_{0};
  std::mutex m_;
  std::uint64_t active_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// One connection's share of a MediaSource.
struct SourceTurn {
  std::shared_ptr<MediaSource> source;
  std::uint64_t id;
  const char* channel;
  std::string peer;
  bool refused_logged = false;

  bool accept(bool starts_stream) {
    if (source->accept(id, starts_stream, channel, peer)) return true;
    if (!refused_logged) {
      refused_logged = true;
      log::warn(kTarget, std::string("[Tidelink Receiver] ignoring ") + channel + " from " + peer +
                             ": another " + channel + " connection is streaming");
    }
    return false;
  }
  ~SourceTurn() { source->ended(id); }
};

// Accepts the next connection, pausing briefly after a failure so a
// listener that keeps failing (no descriptors left) does not spin.
awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor& listener) {
  error_code ec;
  tcp::socket socket(asio::make_strand(listener.get_executor()));
  co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await pause(kAcceptRetryPause);
    co_return std::nullopt;
  }
  co_return std::optional<tcp::socket>(std::move(socket));
}

// Whether a new connection from `peer` may be served; refused ones are closed.
// The slot of an admitted one is taken at once, before its task starts.
bool admit(tcp::socket& socket, const tcp::endpoint& peer, const char* channel, Admission& admission,
           const ControlHandle& gate, const Limits& limits) {
  const auto ip = peer.address().to_string();
  std::string why;
  if (!gate || !peer_allowed(*gate, ip))
    why = "not the phone that negotiated";
  else if (admission.open.load() >= limits.max_connections)
    why = "too many open connections";
  if (why.empty()) return true;
  admission.log_refusal(std::string("Refused ") + channel + " connection from " + endpoint_text(peer) + ": " + why);
  error_code ec;
  socket.close(ec);
  return false;
}

void log_listening(tcp::acceptor& listener, const char* what) {
  error_code ec;
  const auto local = listener.local_endpoint(ec);
  if (ec)
    log::warn(kTarget, std::string(what) + " listening, but local_addr failed: " + ec.message());
  else
    log::info(kTarget, std::string(what) + " listening on " + endpoint_text(local));
}

// ---- video and audio --------------------------------------------------------------------

awaitable<error_code> handle_video_client(tcp::socket& socket, const VideoSender& frames, SourceTurn& turn,
                                          OpenSlot& slot) {
  error_code ec;
  std::uint64_t count = 0;
  for (;;) {
    std::array<std::uint8_t, wire::kVideoHeader> head{};
    co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    const auto h = wire::decode_video_header(head.data());
    if (!wire::video_length_ok(h.length)) {
      log::error(kTarget, "Invalid video frame length: " + std::to_string(h.length));
      co_return asio::error::invalid_argument;
    }
    std::array<std::uint8_t, 4> flags{};
    VideoFrame f;
    f.pts_us = h.pts_us;
    f.data.resize(h.length - 4);
    std::array<asio::mutable_buffer, 2> bufs{asio::buffer(flags), asio::buffer(f.data)};
    co_await asio::async_read(socket, bufs, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    f.keyframe = wire::video_keyframe(flags.data());
    slot.seen();
    if (!turn.accept(f.keyframe)) continue;
    ++count;
    if (count == 1 || count % 30 == 0)
      log::info(kTarget, "[Tidelink Receiver] video frames received: " + std::to_string(count) +
                             " (pts_us=" + std::to_string(f.pts_us) + ", keyframe=" + (f.keyframe ? "true" : "false") +
                             ")");
    auto sending = frames.send_async(VideoEvent(std::move(f)));
    if (!co_await std::move(sending)) co_return error_code{};
  }
}

awaitable<error_code> handle_audio_client(tcp::socket& socket, const AudioSender& frames, SourceTurn& turn,
                                          OpenSlot& slot) {
  error_code ec;
  std::uint64_t count = 0;
  for (;;) {
    std::array<std::uint8_t, wire::kAudioHeader> head{};
    co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    const auto h = wire::decode_audio_header(head.data());
    if (!wire::audio_length_ok(h.length)) {
      log::error(kTarget, "Invalid audio frame length: " + std::to_string(h.length));
      co_return asio::error::invalid_argument;
    }
    std::array<std::uint8_t, 4> sequence{};
    AudioFrame f;
    f.pts_us = h.pts_us;
    f.config = h.config;
    f.data.resize(h.length - 4);
    std::array<asio::mutable_buffer, 2> bufs{asio::buffer(sequence), asio::buffer(f.data)};
    co_await asio::async_read(socket, bufs, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    slot.seen();
    if (!turn.accept(f.config)) continue;
    if (f.config) {
      log::info(kTarget, "[Tidelink Receiver] AAC config received: " + std::to_string(f.data.size()) + " bytes");
    } else {
      ++count;
      if (count == 1 || count % 50 == 0)
        log::info(kTarget, "[Tidelink Receiver] audio frames received: " + std::to_string(count) +
                               " (pts_us=" + std::to_string(f.pts_us) + ")");
    }
    auto sending = frames.send_async(std::move(f));
    if (!co_await std::move(sending)) co_return error_code{};
  }
}

awaitable<void> video_connection(tcp::socket socket, tcp::endpoint peer, VideoSender frames,
                                 std::shared_ptr<MediaSource> source, std::unique_ptr<OpenSlot> slot) {
  SourceTurn turn{source, source->new_id(), "video", endpoint_text(peer)};
  auto handling = handle_video_client(socket, frames, turn, *slot);
  (void)co_await std::move(handling);
  log::info(kTarget, "Video client disconnected: " + endpoint_text(peer));
  (void)frames.send(VideoEvent(false));
  error_code ec;
  socket.close(ec);
}

awaitable<void> audio_connection(tcp::socket socket, tcp::endpoint peer, AudioSender frames,
                                 std::shared_ptr<MediaSource> source, std::unique_ptr<OpenSlot> slot) {
  SourceTurn turn{source, source->new_id(), "audio", endpoint_text(peer)};
  auto handling = handle_audio_client(socket, frames, turn, *slot);
  (void)co_await std::move(handling);
  log::info(kTarget, "Audio client disconnected: " + endpoint_text(peer));
  error_code ec;
  socket.close(ec);
}

// ---- control ----------------------------------------------------------------------------

struct ControlConnection {
  explicit ControlConnection(tcp::socket s) : socket(std::move(s)), deadline(socket.get_executor()) {}
  tcp::socket socket;
  common::AsyncLock write_lock;  // one frame, header and payload, per hold
  asio::steady_timer deadline;
  bool hello_passed = false;  // a HELLO arrived; on the connection's strand
};

// One whole frame under the writer lock; a phone that does not take it in
// time ends the connection.
awaitable<error_code> write_control_frame(ControlConnection& c, std::string_view payload, std::chrono::milliseconds limit) {
  const std::string frame = wire::encode_control_frame(payload);
  auto locking = c.write_lock.acquire();
  auto guard = co_await std::move(locking);
  error_code ec;
  asio::steady_timer timer(c.socket.get_executor(), limit);
  auto racing = (asio::async_write(c.socket, asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec)) ||
                 timer.async_wait(asio::use_awaitable));
  auto result = co_await std::move(racing);
  if (result.index() == 1) {
    error_code ignored;
    c.socket.close(ignored);
    co_return asio::error::timed_out;
  }
  co_return ec;
}

awaitable<std::expected<std::string, std::string>> read_control_frame(tcp::socket& socket) {
  error_code ec;
  std::array<std::uint8_t, 4> head{};
  co_await asio::async_read(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec == asio::error::eof ? std::string("early eof") : ec.message());
  auto n = wire::control_frame_length(head);
  if (!n) co_return std::unexpected(n.error());
  std::string payload(*n, '\0');
  co_await asio::async_read(socket, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec == asio::error::eof ? std::string("early eof") : ec.message());
  if (auto bad = wire::utf8_error(payload)) co_return std::unexpected(*bad);
  co_return payload;
}

awaitable<void> control_writer(std::shared_ptr<ControlConnection> c, common::Receiver<std::string> queue,
                               std::chrono::milliseconds limit) {
  for (;;) {
    auto next = co_await queue.recv();
    if (!next) co_return;
    if (co_await write_control_frame(*c, *next, limit)) co_return;  // ends silently; later sends fail
  }
}

// Returns the error that ended the connection.
awaitable<std::string> handle_control_client(std::shared_ptr<ControlConnection> c,
                                             common::Receiver<std::string> queue, ControlHandle control,
                                             media::BackendHandle backend, std::uint16_t control_port,
                                             Limits limits, common::TaskHandle& writer, OpenSlot& slot) {
  const std::string greeting = "HELLO|role=tv|transport=tcp_multi_port|control=" + std::to_string(control_port);
  if (auto ec = co_await write_control_frame(*c, greeting, limits.write_timeout)) co_return ec.message();
  writer = common::spawn_task(c->socket.get_executor(), control_writer(c, std::move(queue), limits.write_timeout),
                              "control writer");
  for (;;) {
    auto frame = co_await read_control_frame(c->socket);
    if (!frame) co_return frame.error();
    slot.seen();
    // A phone that said HELLO stays, even with a stale session id: it may
    // say HELLO again with the right one.
    if (!c->hello_passed && wire::classify(*frame) == wire::PayloadKind::Hello) {
      c->hello_passed = true;
      c->deadline.cancel();
    }
    auto replies = process_control_message(control, *frame, backend);
    for (const auto& r : replies) {
      if (auto ec = co_await write_control_frame(*c, r, limits.write_timeout)) co_return ec.message();
    }
  }
}

awaitable<void> control_connection(std::shared_ptr<ControlConnection> c, tcp::endpoint peer,
                                   common::Receiver<std::string> queue, OutgoingSender own, ControlHandle control,
                                   media::BackendHandle backend, std::uint16_t control_port, Limits limits,
                                   std::unique_ptr<OpenSlot> slot) {
  // A connection that has not proved its session in time is closed; the
  // phone sends its HELLO right after connecting.
  c->deadline.expires_after(limits.hello_deadline);
  c->deadline.async_wait([c, peer](error_code ec) {
    if (ec || c->hello_passed) return;
    log::warn(kTarget, "Control client " + endpoint_text(peer) + " sent no HELLO in time; closing");
    error_code ignored;
    c->socket.close(ignored);
  });

  common::TaskHandle writer;
  auto handling = handle_control_client(c, std::move(queue), control, backend, control_port, limits, writer, *slot);
  const auto error = co_await std::move(handling);
  // Aborted (the receiver stops): none of the end steps, and the writer
  // stays to deliver what was queued before the stop closed the queue.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  writer.abort();
  c->deadline.cancel();
  log::warn(kTarget, "Control client error (" + endpoint_text(peer) + "): " + error);
  {
    std::lock_guard l(control->mutex);
    if (control->outgoing && control->outgoing->same_channel(own)) reset_control_channel_state(*control, backend);
  }
  log::info(kTarget, "Control client disconnected: " + endpoint_text(peer));
  own.reset();
  error_code ec;
  c->socket.close(ec);
}

awaitable<void> control_accept_loop(tcp::acceptor& listener, ControlHandle control, media::BackendHandle backend,
                                    ConnectionList connections, std::uint16_t control_port, Limits limits) {
  auto admission = std::make_shared<Admission>();
  for (;;) {
    auto socket = co_await accept_one(listener);
    if (!socket) continue;
    error_code ec;
    const auto peer = socket->remote_endpoint(ec);
    if (ec) continue;
    if (!admit(*socket, peer, "control", *admission, control, limits)) continue;
    log::info(kTarget, "Control client connected: " + endpoint_text(peer));
    auto [tx, rx] = common::make_channel<std::string>(socket->get_executor(), kOutgoingQueueLimit);
    {
      std::lock_guard l(control->mutex);
      prepare_for_connection(*control, tx);
    }
    if (backend) backend->set_video_content_bounds(std::nullopt);
    auto c = std::make_shared<ControlConnection>(std::move(*socket));
    auto ex = c->socket.get_executor();
    register_connection(*connections,
                        common::spawn_task(ex,
                                           control_connection(c, peer, std::move(rx), std::move(tx), control, backend,
                                                              control_port, limits,
                                                              std::make_unique<OpenSlot>(admission, control,
                                                                                         peer.address().to_string(), true)),
                                           "control connection"));
  }
}

awaitable<void> control_udp_loop(udp::socket& socket, ControlHandle control) {
  std::vector<char> buffer(wire::kMaxDatagram, '\0');
  for (;;) {
    udp::endpoint source;
    error_code ec;
    const auto n = co_await socket.async_receive_from(asio::buffer(buffer), source,
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    auto token = wire::udp_ping_token(std::string_view(buffer.data(), n));
    if (!token) continue;
    {
      std::lock_guard l(control->mutex);
      auto it = control->open_peers.find(source.address().to_string());
      if (it == control->open_peers.end() || it->second.control == 0) continue;
    }
    const auto now = wire::wall_millis();
    const auto last = CONTROL_UDP_PING_LAST_LOG_MS.load();
    const std::string line = "[Tidelink Receiver] control UDP PING from " + endpoint_text(source) + " → PONG replied";
    if ((now > last ? now - last : 0) > 5'000) {
      CONTROL_UDP_PING_LAST_LOG_MS.store(now);
      log::info(kTarget, line);
    } else {
      log::debug(kTarget, line);
    }
    const auto reply = wire::pong(*token, wire::wall_micros());
    co_await socket.async_send_to(asio::buffer(reply), source, asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

void register_connection(ConnectionTasks& list, common::TaskHandle task) {
  std::lock_guard l(list.mutex);
  // Ended tasks go now, so a host that keeps reconnecting does not grow the list.
  std::erase_if(list.tasks, [](const common::TaskHandle& t) { return t.finished(); });
  list.tasks.push_back(std::move(task));
}

bool peer_allowed(ControlChannelState& control, const std::string& ip) {
  std::lock_guard l(control.mutex);
  return control.session_peer && *control.session_peer == ip;
}

std::pair<VideoSender, VideoReceiver> make_video_channel(const asio::any_io_executor& ex, const Limits& limits) {
  return common::make_channel<VideoEvent>(ex, limits.video_queue_bytes, [](const VideoEvent& e) -> std::size_t {
    const auto* f = std::get_if<VideoFrame>(&e);
    return f ? f->data.size() + 1 : 1;
  });
}

std::pair<AudioSender, AudioReceiver> make_audio_channel(const asio::any_io_executor& ex, const Limits& limits) {
  return common::make_channel<AudioFrame>(ex, limits.audio_queue_bytes,
                                          [](const AudioFrame& f) -> std::size_t { return f.data.size() + 1; });
}

awaitable<void> start_video_receiver(tcp::acceptor listener, VideoSender frames, ConnectionList connections,
                                     ControlHandle gate, Limits limits) {
  log_listening(listener, "Video receiver");
  auto admission = std::make_shared<Admission>();
  auto source = std::make_shared<MediaSource>(limits.media_takeover);
  for (;;) {
    auto socket = co_await accept_one(listener);
    if (!socket) continue;
    error_code ec;
    const auto peer = socket->remote_endpoint(ec);
    if (ec) continue;
    if (!admit(*socket, peer, "video", *admission, gate, limits)) continue;
    log::info(kTarget, "Video client connected: " + endpoint_text(peer));
    (void)frames.send(VideoEvent(true));
    auto ex = socket->get_executor();
    register_connection(*connections,
                        common::spawn_task(ex,
                                           video_connection(std::move(*socket), peer, frames, source,
                                                            std::make_unique<OpenSlot>(admission, gate,
                                                                                       peer.address().to_string(), false)),
                                           "video connection"));
  }
}

awaitable<void> start_audio_receiver(tcp::acceptor listener, AudioSender frames, ConnectionList connections,
                                     ControlHandle gate, Limits limits) {
  log_listening(listener, "Audio receiver");
  auto admission = std::make_shared<Admission>();
  auto source = std::make_shared<MediaSource>(limits.media_takeover);
  for (;;) {
    auto socket = co_await accept_one(listener);
    if (!socket) continue;
    error_code ec;
    const auto peer = socket->remote_endpoint(ec);
    if (ec) continue;
    if (!admit(*socket, peer, "audio", *admission, gate, limits)) continue;
    log::info(kTarget, "Audio client connected: " + endpoint_text(peer));
    auto ex = socket->get_executor();
    register_connection(*connections,
                        common::spawn_task(ex,
                                           audio_connection(std::move(*socket), peer, frames, source,
                                                            std::make_unique<OpenSlot>(admission, gate,
                                                                                       peer.address().to_string(), false)),
                                           "audio connection"));
  }
}

awaitable<void> start_control_receiver(tcp::acceptor listener, std::optional<udp::socket> udp_socket,
                                       ControlHandle control, media::BackendHandle backend, ConnectionList connections,
                                       std::uint16_t control_port, Limits limits) {
  log_listening(listener, "Control receiver");
  if (udp_socket) {
    log::info(kTarget, "Control receiver UDP listening on " + std::to_string(control_port));
    auto both = (control_accept_loop(listener, control, backend, connections, control_port, limits) &&
                 control_udp_loop(*udp_socket, control));
    co_await std::move(both);
  } else {
    auto accepting = control_accept_loop(listener, control, backend, connections, control_port, limits);
    co_await std::move(accepting);
  }
}

awaitable<void> run_audio_pump(AudioReceiver frames, media::BackendHandle backend) {
  for (;;) {
    auto f = co_await frames.recv();
    if (!f) co_return;
    if (backend) backend->push_audio(std::move(f->data), f->pts_us, f->config);
  }
}

}  // namespace receiver::tcp_server
