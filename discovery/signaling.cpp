#include "discovery/signaling.hpp"

#include "common/loop_threads.hpp"
#include "common/rate_limit.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/log_level.hpp"
#include "common/spawn.hpp"
#include "common/task_group.hpp"
#include "common/utf8.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using common::logging::debug;
using common::logging::error;
using common::logging::info;
using common::logging::warn;

namespace {

// A server frame, serialised once and shared by every member it goes to.
using Frame = std::shared_ptr<const std::string>;
using Written = asio::any_completion_handler<void(error_code, std::size_t)>;

constexpr auto kHttpIdle = std::chrono::seconds(30);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// One receive takes a burst of many messages at once. A member's reads start
// small and double while they come back full: with many rooms each socket
// holds little at a time, and a large buffer per member only costs page
// faults and cache.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFirstReadChunk = 4 * 1024;
// Queued bytes that go to the socket without waiting for the batch to fill:
// a burst of large messages never piles up in a prompt member's outbox.
constexpr std::size_t kWriteChunk = 256 * 1024;
// Event loops the rooms run on, unless set before the first start.
constexpr unsigned kDefaultLoops = 2;

// Bytes waiting for one member's socket. The relay's frames and the WebSocket
// layer's own (pongs, the closing frame) share it, so that they leave in order
// and never interleave. What waits is handed to the socket in gathered writes
// that never wait: a frame leaves the outbox as soon as the socket has taken
// it, and only when the socket is full does the member's writer wait for it.
// Bytes of the relayed frames alive, counted per thread: every frame adds and
// gives back its bytes, and one counter shared by the loops would bounce
// between their caches on every message once rooms run on several. Only
// the sum means anything (a frame may be let go on another thread than the
// one that made it); it is read only for a member that is behind.
class HeldBytes {
 public:
  void add(std::size_t n) noexcept { mine().fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed); }
  void sub(std::size_t n) noexcept { mine().fetch_sub(static_cast<std::int64_t>(n), std::memory_order_relaxed); }
  std::size_t total() const noexcept {
    std::int64_t sum = 0;
    for (const auto& s : shards_) sum += s.n.load(std::memory_order_relaxed);
    return sum > 0 ? static_cast<std::size_t>(sum) : 0;  // a sub seen before its add reads as none
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<std::int64_t> n{0};
  };
  std::atomic<std::int64_t>& mine() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shards_[index].n;
  }
  std::array<Shard, kShards> shards_;
};

struct Outbox {
  struct Item {
    Frame bytes;
    Written written;  // set for the WebSocket layer's own writes
  };
  explicit Outbox(const asio::any_io_executor& ex) : executor(ex), wake(ex, 1) {}

  // Starts sending on the member's socket once its upgrade is answered.
  void attach(tcp::socket& s) {
    error_code ec;
    s.non_blocking(true, ec);
    socket = &s;
    send();
  }

  // Frames the member has not taken yet.
  std::size_t held() const { return queued.size(); }

  // Relayed frames go out a batch (or a write's worth of bytes) at a time, or
  // on flush(); the WebSocket layer's own at once.
  void push(Item item, bool now) {
    bytes += item.bytes->size();
    queued.push_back(std::move(item));
    if (now || queued.size() >= batch || bytes >= kWriteChunk) send();
  }
  void flush() {
    if (!queued.empty()) send();
  }
  void send();
  // Ends the connection: nothing more goes out.
  void shut();

  asio::any_io_executor executor;
  tcp::socket* socket = nullptr;
  std::deque<Item> queued;
  std::size_t bytes = 0;          // of the frames in `queued`, whole
  std::size_t sent_of_first = 0;  // bytes of the first frame already taken
  std::size_t batch = 1;
  bool blocked = false;  // the socket is full: the writer waits for it
  bool open = true;
  bool closing = false;  // a closing frame is queued: nothing may follow it
  asio::experimental::channel<void(error_code)> wake;  // to the writer: the socket is full
};

// Completes a write of the WebSocket layer on the member's loop, where the
// layer's operation runs.
void finish(const asio::any_io_executor& ex, Written written, const error_code& ec, std::size_t n) {
  asio::post(ex, [w = std::move(written), ec, n]() mutable { std::move(w)(ec, n); });
}

void Outbox::send() {
  constexpr std::size_t kGather = 64;  // buffers per system call
  std::array<asio::const_buffer, kGather> buffers;
  while (socket && open && !blocked && !queued.empty()) {
    std::size_t count = 0;
    for (auto it = queued.begin(); it != queued.end() && count < kGather; ++it, ++count)
      buffers[count] = asio::buffer(*it->bytes);
    buffers[0] += sent_of_first;
    error_code ec;
    std::size_t n = socket->write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      blocked = true;
      wake.try_send(error_code{});
      return;
    }
    if (ec) return shut();
    while (n > 0) {
      auto& first = queued.front();
      const std::size_t rest = first.bytes->size() - sent_of_first;
      if (n < rest) {
        sent_of_first += n;
        break;
      }
      n -= rest;
      sent_of_first = 0;
      bytes -= first.bytes->size();
      if (first.written) finish(executor, std::move(first.written), {}, first.bytes->size());
      queued.pop_front();
    }
  }
}

void Outbox::shut() {
  open = false;
  for (auto& item : queued)
    if (item.written) finish(executor, std::move(item.written), asio::error::operation_aborted, 0);
  queued.clear();
  bytes = 0;
  if (socket) {
    error_code ignored;
    socket->close(ignored);
  }
  wake.close();
}

// The member's TCP connection under the WebSocket layer: reads come out of
// one large buffer; once the member relays, the layer's writes go through its
// outbox.
class Link {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = tcp::socket;

  explicit Link(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  beast::flat_buffer& input() noexcept { return input_; }
  void route_writes(Outbox* outbox) noexcept { outbox_ = outbox; }
  // Called before a read has to wait for the socket.
  void on_wait(std::function<void()> fn) { on_wait_ = std::move(fn); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(ReadSome<Buffers>{*this, buffers}, token,
                                                                     socket_);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!outbox_) return socket_.async_write_some(b, std::move(handler));
          if (!outbox_->open) return finish(get_executor(), Written(std::move(handler)), asio::error::operation_aborted, 0);
          auto bytes = std::make_shared<const std::string>(beast::buffers_to_string(b));
          // The layer writes each control frame whole: its first byte carries the opcode.
          if (!bytes->empty() && (static_cast<unsigned char>((*bytes)[0]) & 0x0f) == 0x8) outbox_->closing = true;
          outbox_->push({std::move(bytes), Written(std::move(handler))}, true);
        },
        token, buffers);
  }

 private:
  template <class Buffers>
  struct ReadSome {
    Link& link;
    Buffers buffers;
    enum { start, reading, buffered } state = start;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (state == start) {
        if (link.input_.size() == 0 && asio::buffer_size(buffers) > 0) {
          if (link.on_wait_) link.on_wait_();
          state = reading;
          link.socket_.async_read_some(link.input_.prepare(link.chunk_), std::move(self));
        } else {
          state = buffered;  // completes outside the initiating call
          asio::post(link.socket_.get_executor(), std::move(self));
        }
        return;
      }
      if (state == reading) {
        if (ec) return self.complete(ec, 0);
        link.input_.commit(n);
        if (n == link.chunk_ && link.chunk_ < kReadChunk) link.chunk_ *= 2;
      }
      const std::size_t copied = asio::buffer_copy(buffers, link.input_.data());
      link.input_.consume(copied);
      self.complete(error_code{}, copied);
    }
  };

  tcp::socket socket_;
  beast::flat_buffer input_;
  std::size_t chunk_ = kFirstReadChunk;
  Outbox* outbox_ = nullptr;
  std::function<void()> on_wait_;
};

// The closing handshake on a Link is that of its socket.
template <class Handler>
void async_teardown(beast::role_type role, Link& link, Handler&& handler) {
  websocket::async_teardown(role, link.next_layer(), std::forward<Handler>(handler));
}

using WsStream = websocket::stream<Link>;

// A member of a room. Everything of a room, its members included, runs on the
// room's loop.
struct Member {
  explicit Member(tcp::socket socket) : outbox(socket.get_executor()), ws(std::move(socket)) {}

  tcp::socket& socket() { return ws.next_layer().next_layer(); }

  // Queues a relayed frame; a member already holding the lag limit, or with
  // the frame more bytes than its bound, is dropped. While the relay holds more
  // than its total, so is every member that is behind by more than a write.
  void deliver(const Frame& frame, const RelayLimits& limits, const HeldBytes& relay_bytes) {
    if (!outbox.open || outbox.closing) return;
    if (outbox.held() >= limits.lag_limit) return drop();
    if (outbox.bytes + frame->size() > limits.max_member_bytes) return drop();
    if (outbox.bytes > kWriteChunk && relay_bytes.total() > limits.max_total_bytes) return drop();
    outbox.push({frame, {}}, false);
  }

  // Ends both halves of the connection.
  void drop() {
    outbox.shut();
    error_code ec;
    socket().close(ec);
  }

  Outbox outbox;  // outlives the stream whose writes it carries
  WsStream ws;
};

// The rooms run on event loops of the relay's own, one thread each, and a
// room stays on one loop with all its members: a message reaches the other
// members on the thread that read it, with no strand and no hand-off between
// threads. On a pool of workers shared by all rooms the cost of a message grew
// with the number of rooms (workers waking each other, rooms moving between
// threads). The loops live to the end of the process (stopped and joined at
// exit, so no member runs while static objects are destroyed).
class RelayLoops {
 public:
  explicit RelayLoops(unsigned n) : threads_(n, "qv-relay"), rooms_(n, 0) { threads_.start(); }

  // A new room goes to the loop with the fewest rooms.
  std::size_t take() {
    std::lock_guard lock(mutex_);
    const auto at = static_cast<std::size_t>(std::min_element(rooms_.begin(), rooms_.end()) - rooms_.begin());
    ++rooms_[at];
    return at;
  }
  void release(std::size_t at) {
    std::lock_guard lock(mutex_);
    --rooms_[at];
  }
  asio::any_io_executor executor(std::size_t at) { return threads_.at(at).get_executor(); }

  void stop() { threads_.stop(); }

 private:
  common::LoopThreads threads_;
  std::mutex mutex_;
  std::vector<std::size_t> rooms_;  // rooms on each loop
};

std::atomic<unsigned> g_loop_count{0};

// Made on first use and never destroyed: rooms may still be let go of while
// the process ends.
RelayLoops& relay_loops() {
  static RelayLoops* instance = [] {
    // The error categories the members compare against are made first: made
    // later (on a loop), they would be destroyed at exit before the loops stop.
    (void)boost::system::system_category();
    (void)boost::system::generic_category();
    (void)asio::error::get_misc_category();
    (void)asio::error::get_netdb_category();
    (void)asio::error::get_addrinfo_category();
    (void)beast::error_code(bhttp::error::end_of_stream).category();
    (void)beast::error_code(websocket::error::closed).category();
    (void)beast::error_code(beast::error::timeout).category();
    (void)asio::experimental::error::get_channel_category();
    const unsigned n = g_loop_count.load();
    auto* l = new RelayLoops(n ? n : kDefaultLoops);
    std::atexit([] { relay_loops().stop(); });
    return l;
  }();
  return *instance;
}

struct Room {
  explicit Room(RelayLoops& l) : loops(l), loop(l.take()), executor(l.executor(loop)) {}
  ~Room() { loops.release(loop); }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  RelayLoops& loops;
  const std::size_t loop;
  const asio::any_io_executor executor;          // the room's loop
  std::size_t admitted = 0;                      // under the rooms mutex
  std::size_t admitted_lan = 0;                  // of which from LAN hosts
  bool lan_made = false;                         // counted in the LAN's rooms
  std::vector<std::shared_ptr<Member>> members;  // on the room's loop
};

// AppState: the rooms of one server.
struct AppState {
  explicit AppState(RelayLimits l) : limits(l) {}
  RelayLimits limits;
  // Bytes of the relayed frames alive, each counted once however many
  // members hold it; a frame gives its bytes back when its last holder lets go.
  std::shared_ptr<HeldBytes> held_bytes = std::make_shared<HeldBytes>();
  std::mutex rooms_mutex;
  std::map<std::string, std::shared_ptr<Room>> rooms;
  std::size_t lan_rooms = 0;                             // under the rooms mutex
  std::map<asio::ip::address, std::size_t> per_address;  // LAN members by address
};

// Where a member comes from: this machine, or a LAN host's address.
struct Source {
  asio::ip::address address;
  bool lan = false;
};

Source source_of(tcp::socket& s) {
  error_code ec, lec;
  auto remote = s.remote_endpoint(ec).address();
  const auto local = s.local_endpoint(lec).address();
  if (remote.is_v6() && remote.to_v6().is_v4_mapped())
    remote = asio::ip::make_address_v4(asio::ip::v4_mapped, remote.to_v6());
  return {remote, !ec && !lec && !remote.is_loopback() && remote != local};
}

enum class Admission { Joined, RoomLimit, MemberLimit, AddressLimit };

Admission join(AppState& state, const std::string& room_id, const Source& from, std::shared_ptr<Room>& room) {
  std::lock_guard lock(state.rooms_mutex);
  const auto& l = state.limits;
  if (from.lan) {
    auto at = state.per_address.find(from.address);
    if (at != state.per_address.end() && at->second >= l.max_members_per_address) return Admission::AddressLimit;
  }
  auto it = state.rooms.find(room_id);
  if (it == state.rooms.end()) {
    const std::size_t local_rooms = state.rooms.size() - state.lan_rooms;
    if ((from.lan ? state.lan_rooms : local_rooms) >= l.max_rooms) return Admission::RoomLimit;
    it = state.rooms.emplace(room_id, std::make_shared<Room>(relay_loops())).first;
    it->second->lan_made = from.lan;
    if (from.lan) ++state.lan_rooms;
  }
  Room& r = *it->second;
  const std::size_t members = from.lan ? r.admitted_lan : r.admitted - r.admitted_lan;
  if (members >= l.max_members_per_room) return Admission::MemberLimit;
  ++r.admitted;
  if (from.lan) ++r.admitted_lan, ++state.per_address[from.address];
  room = it->second;
  return Admission::Joined;
}

void leave(AppState& state, const std::string& room_id, const Source& from, const std::shared_ptr<Room>& room) {
  std::lock_guard lock(state.rooms_mutex);
  if (from.lan) {
    --room->admitted_lan;
    if (auto at = state.per_address.find(from.address); at != state.per_address.end() && --at->second == 0)
      state.per_address.erase(at);
  }
  if (--room->admitted > 0) return;
  if (auto it = state.rooms.find(room_id); it != state.rooms.end() && it->second == room) {
    if (room->lan_made) --state.lan_rooms;
    state.rooms.erase(it);
  }
}

// A final unmasked text frame, counted in `held` while it lives.
Frame server_frame(asio::const_buffer payload, const std::shared_ptr<HeldBytes>& held) {
  const std::size_t n = payload.size();
  auto frame = std::make_unique<std::string>();
  frame->reserve(n + 10);
  frame->push_back(static_cast<char>(0x81));
  if (n < 126) {
    frame->push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    frame->push_back(static_cast<char>(126));
    for (int shift = 8; shift >= 0; shift -= 8) frame->push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    frame->push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame->push_back(static_cast<char>((n >> shift) & 0xff));
  }
  frame->append(static_cast<const char*>(payload.data()), n);
  held->add(frame->size());
  return Frame(frame.release(), [held](const std::string* f) {
    held->sub(f->size());
    delete f;
  });
}

// The member's writer: when the socket was full, waits until it takes more.
asio::awaitable<void> room_to_socket(std::shared_ptr<Member> m) {
  auto& out = m->outbox;
  for (;;) {
    error_code ec;
    co_await out.wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await m->socket().async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    out.blocked = false;
    out.send();
  }
  m->drop();
}

asio::awaitable<void> socket_to_room(std::shared_ptr<Member> m, std::shared_ptr<Room> room,
                                     std::shared_ptr<AppState> state, std::string room_id) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    co_await m->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, broken, or a message over the size limit (closed with 1009)
    if (m->ws.got_text()) {
      const auto payload = buffer.cdata();
      if (common::logging::enabled(common::logging::Level::Debug))
        debug(kWebrtcTarget,
              fmt::format("Received msg in room {}: {}", room_id,
                          message_summary({static_cast<const char*>(payload.data()), payload.size()})));
      const Frame frame = server_frame(payload, state->held_bytes);
      for (const auto& member : room->members) member->deliver(frame, state->limits, *state->held_bytes);
    }
    buffer.consume(buffer.size());
    // One large message must not pin its size for the member's whole stay.
    if (buffer.capacity() > kReadChunk) buffer.shrink_to_fit();
  }
  m->drop();
}

// A failed connection is logged and ends alone; its group's cancellation
// (the quit) is no failure.
asio::awaitable<void> guarded(asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      error(kWebrtcTarget, std::string("Signaling connection failed: ") + e.what());
  } catch (const std::exception& e) {
    error(kWebrtcTarget, std::string("Signaling connection failed: ") + e.what());
  }
}

// One member on its room's loop, from the upgrade request to its close.
asio::awaitable<void> member_session(tcp::socket socket, std::string early_bytes, bhttp::request<bhttp::string_body> req,
                                     std::shared_ptr<AppState> state, std::shared_ptr<Room> room,
                                     std::string room_id, Source from) {
  using namespace asio::experimental::awaitable_operators;
  auto m = std::make_shared<Member>(std::move(socket));
  auto& input = m->ws.next_layer().input();
  input.commit(asio::buffer_copy(input.prepare(early_bytes.size()), asio::buffer(early_bytes)));
  // A handshake limit only: a cast waits on the TV for as long as it takes,
  // and an idle timer re-armed on every frame costs a system call.
  m->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  m->ws.read_message_max(state->limits.max_message_bytes);
  // A member hears what the room says from the moment its upgrade is
  // answered: it joins first, and what arrives meanwhile waits in its outbox.
  room->members.push_back(m);
  error_code ec;
  co_await m->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    std::erase(room->members, m);
    leave(*state, room_id, from, room);
    co_return;
  }
  // A burst goes out in batches of half the lag limit: few writes (and few
  // wake-ups of the reader) while the socket takes them as fast as they come.
  m->outbox.batch = std::max<std::size_t>(1, state->limits.lag_limit / 2);
  m->ws.next_layer().route_writes(&m->outbox);
  m->outbox.attach(m->socket());
  // All that has arrived from this member is relayed: what waits goes out.
  m->ws.next_layer().on_wait([r = room.get()] {
    for (const auto& member : r->members) member->outbox.flush();
  });
  // handle_socket: the member relays until either half ends, which ends the other.
  info(kWebrtcTarget, "New WebSocket connection for room: " + room_id);
  co_await (room_to_socket(m) || socket_to_room(m, room, state, room_id));
  m->ws.next_layer().on_wait({});
  m->ws.next_layer().route_writes(nullptr);
  std::erase(room->members, m);
  leave(*state, room_id, from, room);
  info(kWebrtcTarget, "WebSocket connection closed for room: " + room_id);
}

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

Response answer(const Request& req, bhttp::status status, std::string body) {
  Response res{status, req.version()};
  res.set(bhttp::field::access_control_allow_origin, "*");
  res.set(bhttp::field::access_control_expose_headers, "*");
  res.set(bhttp::field::vary, "origin, access-control-request-method, access-control-request-headers");
  if (!body.empty()) res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

Response preflight(const Request& req) {
  auto res = answer(req, bhttp::status::ok, "");
  res.set(bhttp::field::access_control_allow_methods, "*");
  res.set(bhttp::field::access_control_allow_headers, "*");
  return res;
}

// Serves one TCP connection: HTTP requests until an upgrade hands it to a room.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<AppState> state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    stream.expires_after(kHttpIdle);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Request req = parser.release();
    std::string_view target = req.target();
    const std::string_view path = target.substr(0, target.find('?'));

    std::optional<Response> res;
    if (path == "/health") {
      if (req.method() == bhttp::verb::options) res = preflight(req);
      else if (req.method() == bhttp::verb::get || req.method() == bhttp::verb::head) {
        res = answer(req, bhttp::status::ok, "OK");
        if (req.method() == bhttp::verb::head) res->body().clear();  // the length stays that of GET
      }
      else res = answer(req, bhttp::status::method_not_allowed, "");
    } else if (path.starts_with("/ws/") && path.size() > 4 && path.substr(4).find('/') == std::string_view::npos) {
      auto room_id = decode_room_id(path.substr(4));
      if (req.method() == bhttp::verb::options) res = preflight(req);
      else if (req.method() != bhttp::verb::get) res = answer(req, bhttp::status::method_not_allowed, "");
      else if (!room_id) res = answer(req, bhttp::status::bad_request, "Invalid URL: room id is not valid UTF-8");
      else if (!websocket::is_upgrade(req))
        res = answer(req, bhttp::status::bad_request, "Connection header did not include 'upgrade'");
      else {
        // Every Origin is welcome (a TV app sends "null" or one of its own): the
        // interface's room ids carry 128 random bits, so a room is found only
        // by those told its address.
        stream.expires_never();
        std::shared_ptr<Room> room;
        const Source from = source_of(stream.socket());
        if (const auto admission = join(*state, *room_id, from, room); admission != Admission::Joined) {
          // A LAN host can ask again and again: one line per interval.
          static std::mutex log_mutex;
          static common::OncePerInterval log_limit(std::chrono::seconds(10));
          std::optional<std::uint64_t> held;
          {
            std::lock_guard lock(log_mutex);
            held = log_limit.pass();
          }
          if (held)
            warn(kWebrtcTarget, "Refused WebSocket connection for room " + *room_id + ": " +
                                    (admission == Admission::AddressLimit ? "too many connections from " +
                                                                                from.address.to_string()
                                                                          : std::string("relay is full")) +
                                    (*held ? " (and " + std::to_string(*held) + " more since the last such line)"
                                           : ""));
          auto full = answer(req, bhttp::status::service_unavailable, "Relay is full");
          full.keep_alive(false);
          co_await bhttp::async_write(stream, full, asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        }
        // The member moves to its room's loop.
        tcp::socket accepted = stream.release_socket();
        const auto protocol = accepted.local_endpoint(ec).protocol();
        const auto fd = ec ? -1 : accepted.release(ec);
        tcp::socket moved(room->executor);
        if (!ec) moved.assign(protocol, fd, ec);
        if (ec) {
          leave(*state, *room_id, from, room);
          co_return;
        }
        relay_tasks()->spawn(room->executor,
                             guarded(member_session(std::move(moved), beast::buffers_to_string(buffer.data()),
                                                    std::move(req), state, room, *room_id, from)),
                             "relay member");
        co_return;
      }
    } else {
      res = answer(req, bhttp::status::not_found, "");
    }
    co_await bhttp::async_write(stream, *res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res->keep_alive()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// Accept failures that pass: the server keeps serving after them.
bool transient(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec.value() == EPROTO;
}

std::mutex g_start_mutex;  // one start at a time: one server per process
std::mutex g_port_mutex;
std::optional<std::uint16_t> g_port;  // SIGNALING_SERVER_PORT

struct Server {
  Server(tcp::acceptor a, std::shared_ptr<AppState> s) : acceptor(std::move(a)), state(std::move(s)) {}
  tcp::acceptor acceptor;
  std::shared_ptr<AppState> state;
};
std::mutex g_server_mutex;
std::weak_ptr<Server> g_server;

asio::awaitable<void> serve(std::shared_ptr<Server> server, std::string address, std::uint16_t port) {
  info(kWebrtcTarget, "Signaling server running on " + address);
  error_code failure;
  for (;;) {
    error_code ec;
    auto socket = co_await server->acceptor.async_accept(asio::make_strand(server->acceptor.get_executor()),
                                                          asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) break;  // its group's cancellation: not a failure
    if (ec) {
      if (transient(ec)) {
        asio::steady_timer pause(server->acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) break;
        continue;
      }
      failure = ec;
      break;
    }
    // Signalling is a chat of small messages: no Nagle delay behind each one.
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    relay_tasks()->spawn(ex, guarded(serve_connection(std::move(socket), server->state)), "relay connection");
  }
  if (failure) error(kWebrtcTarget, "Signaling server error: " + common::os_error(failure.value()));
  std::lock_guard lock(g_port_mutex);
  if (g_port == port) g_port.reset();
}

std::string bind_error(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? common::os_error(ec.value()) : ec.message();
}

std::expected<tcp::acceptor, error_code> bind_listener(asio::any_io_executor ex, const tcp::endpoint& at) {
  tcp::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(1024, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

}  // namespace

std::expected<std::uint16_t, std::string> start_relay(asio::any_io_executor ex, const std::string& bind_ip,
                                                      std::uint16_t port, RelayLimits limits) {
  std::lock_guard start_lock(g_start_mutex);
  {
    std::lock_guard lock(g_port_mutex);
    if (g_port) {
      info(kWebrtcTarget, fmt::format("WebRTC signaling server already running, reusing port {}", *g_port));
      return *g_port;
    }
  }
  info(kWebrtcTarget, fmt::format("Starting WebRTC signaling server on port {}", port));
  error_code parse_ec;
  const auto ip = asio::ip::make_address(bind_ip, parse_ec);
  const std::string requested = fmt::format("{}:{}", bind_ip, port);
  if (parse_ec) return std::unexpected(fmt::format("Failed to bind signaling server to {}: {}", requested, parse_ec.message()));
  auto acceptor = bind_listener(ex, tcp::endpoint(ip, port));
  if (!acceptor) {
    if (acceptor.error() != asio::error::address_in_use)
      return std::unexpected(fmt::format("Failed to bind signaling server to {}: {}", requested, bind_error(acceptor.error())));
    warn(kWebrtcTarget,
         fmt::format("Requested signaling port {} is already in use, falling back to a random port", port));
    auto fallback = bind_listener(ex, tcp::endpoint(ip, 0));
    if (!fallback)
      return std::unexpected(fmt::format("Failed to bind signaling server to {} and fallback port: {} / {}", requested,
                                         bind_error(acceptor.error()), bind_error(fallback.error())));
    acceptor = std::move(fallback);
  }
  error_code ec;
  const auto local = acceptor->local_endpoint(ec);
  if (ec) return std::unexpected("Failed to read signaling server local addr: " + bind_error(ec));
  const std::uint16_t bound = local.port();
  {
    std::lock_guard lock(g_port_mutex);
    g_port = bound;
  }
  auto server = std::make_shared<Server>(std::move(*acceptor), std::make_shared<AppState>(limits));
  {
    std::lock_guard lock(g_server_mutex);
    g_server = server;
  }
  relay_tasks()->spawn(ex, serve(server, fmt::format("{}:{}", local.address().to_string(), bound), bound),
                       "relay listener");
  return bound;
}

std::expected<std::uint16_t, std::string> start_signaling_server(asio::any_io_executor ex, std::uint16_t port) {
  return start_relay(std::move(ex), "0.0.0.0", port);
}

void set_loop_count(unsigned n) { g_loop_count.store(n); }

const std::shared_ptr<common::TaskGroup>& relay_tasks() {
  // Never destroyed, as the loops: a member may end while the process does.
  static const auto* group = new std::shared_ptr<common::TaskGroup>(std::make_shared<common::TaskGroup>());
  return *group;
}

std::optional<std::uint16_t> running_port() {
  std::lock_guard lock(g_port_mutex);
  return g_port;
}

namespace testing {

std::size_t room_count() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(g_server_mutex);
    server = g_server.lock();
  }
  if (!server) return 0;
  std::lock_guard lock(server->state->rooms_mutex);
  return server->state->rooms.size();
}

std::size_t held_bytes() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(g_server_mutex);
    server = g_server.lock();
  }
  return server ? server->state->held_bytes->total() : 0;
}

void break_listener() {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(g_server_mutex);
    server = g_server.lock();
  }
  // A listening socket shut down makes accept fail with EINVAL.
  if (server) ::shutdown(server->acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace testing

}  // namespace signaling
