#include "discovery/signaling.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "common/utf8.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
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

using Message = std::shared_ptr<const std::string>;
using Outbox = asio::experimental::concurrent_channel<void(error_code, Message)>;
using WsStream = websocket::stream<beast::tcp_stream>;

constexpr auto kHttpIdle = std::chrono::seconds(30);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

struct Member {
  explicit Member(WsStream socket, std::size_t lag_limit)
      : ws(std::move(socket)), outbox(ws.get_executor(), lag_limit) {}

  // From any thread: ends both halves of the connection on its own strand.
  void drop() {
    asio::post(ws.get_executor(), [self = self_ref.lock()] {
      if (!self) return;
      self->outbox.close();
      error_code ec;
      beast::get_lowest_layer(self->ws).socket().close(ec);
    });
  }

  WsStream ws;
  Outbox outbox;
  std::weak_ptr<Member> self_ref;
};

struct Room {
  std::vector<std::shared_ptr<Member>> members;
};

// AppState: the rooms of one server.
struct AppState {
  explicit AppState(RelayLimits l) : limits(l) {}
  RelayLimits limits;
  std::mutex rooms_mutex;
  std::map<std::string, std::shared_ptr<Room>> rooms;
};

enum class Admission { Joined, RoomLimit, MemberLimit };

Admission join(AppState& state, const std::string& room_id, const std::shared_ptr<Member>& member,
               std::shared_ptr<Room>& room) {
  std::lock_guard lock(state.rooms_mutex);
  auto it = state.rooms.find(room_id);
  if (it == state.rooms.end()) {
    if (state.rooms.size() >= state.limits.max_rooms) return Admission::RoomLimit;
    it = state.rooms.emplace(room_id, std::make_shared<Room>()).first;
  }
  if (it->second->members.size() >= state.limits.max_members_per_room) return Admission::MemberLimit;
  it->second->members.push_back(member);
  room = it->second;
  return Admission::Joined;
}

void leave(AppState& state, const std::string& room_id, const std::shared_ptr<Member>& member) {
  std::lock_guard lock(state.rooms_mutex);
  auto it = state.rooms.find(room_id);
  if (it == state.rooms.end()) return;
  auto& members = it->second->members;
  std::erase(members, member);
  if (members.empty()) state.rooms.erase(it);
}

// Every member present now gets the message, in the order messages enter the
// room; a member whose outbox is full has fallen too far behind.
void broadcast(AppState& state, const std::string& room_id, const Message& message) {
  std::lock_guard lock(state.rooms_mutex);
  auto it = state.rooms.find(room_id);
  if (it == state.rooms.end()) return;
  for (const auto& m : it->second->members)
    if (!m->outbox.try_send(error_code{}, message)) m->drop();
}

// While more messages wait, the socket is corked so that a burst leaves in
// full segments instead of one small packet per message.
void cork(WsStream& ws, bool on) {
  const int v = on ? 1 : 0;
  ::setsockopt(beast::get_lowest_layer(ws).socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

asio::awaitable<void> room_to_socket(std::shared_ptr<Member> m) {
  for (bool open = true; open;) {
    error_code ec;
    Message message = co_await m->outbox.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !message) break;
    bool corked = false;
    while (message) {
      m->ws.text(true);
      co_await m->ws.async_write(asio::buffer(*message), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        open = false;
        break;
      }
      Message next;
      m->outbox.try_receive([&](error_code, Message queued) { next = std::move(queued); });
      if (next && !corked) cork(m->ws, corked = true);
      message = std::move(next);
    }
    if (corked) cork(m->ws, false);
  }
  error_code ignored;
  beast::get_lowest_layer(m->ws).socket().close(ignored);
}

asio::awaitable<void> socket_to_room(std::shared_ptr<Member> m, std::shared_ptr<AppState> state, std::string room_id) {
  beast::flat_buffer buffer;
  for (;;) {
    error_code ec;
    co_await m->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;  // closed, broken, or a message over the size limit (closed with 1009)
    if (m->ws.got_text()) {
      auto text = std::make_shared<const std::string>(beast::buffers_to_string(buffer.data()));
      debug(kWebrtcTarget, fmt::format("Received msg in room {}: {}", room_id, message_summary(*text)));
      broadcast(*state, room_id, text);
    }
    buffer.consume(buffer.size());
  }
  m->outbox.close();
}

// handle_socket: one member from its completed upgrade to its close.
asio::awaitable<void> handle_socket(std::shared_ptr<Member> m, std::shared_ptr<AppState> state, std::string room_id) {
  using namespace asio::experimental::awaitable_operators;
  info(kWebrtcTarget, "New WebSocket connection for room: " + room_id);
  // Whichever half ends first closes what the other waits on.
  co_await (room_to_socket(m) || socket_to_room(m, state, room_id));
  leave(*state, room_id, m);
  info(kWebrtcTarget, "WebSocket connection closed for room: " + room_id);
}

// The decoded path segment; absent when the percent-encoding or the UTF-8 is broken.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  if (common::utf8::lossy(out) != out) return std::nullopt;
  return out;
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

bool origin_allowed(const Request& req) {
  auto it = req.find(bhttp::field::origin);
  if (it == req.end()) return true;
  return it->value() == kInterfaceOrigin;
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
      auto room_id = percent_decode(path.substr(4));
      if (req.method() == bhttp::verb::options) res = preflight(req);
      else if (req.method() != bhttp::verb::get) res = answer(req, bhttp::status::method_not_allowed, "");
      else if (!room_id) res = answer(req, bhttp::status::bad_request, "Invalid URL: room id is not valid UTF-8");
      else if (!websocket::is_upgrade(req))
        res = answer(req, bhttp::status::bad_request, "Connection header did not include 'upgrade'");
      else if (!origin_allowed(req)) {
        warn(kWebrtcTarget, "Refused WebSocket upgrade from foreign origin for room: " + *room_id);
        res = answer(req, bhttp::status::forbidden, "Origin not allowed");
      } else {
        stream.expires_never();
        WsStream ws(std::move(stream));
        // A handshake limit only: a cast waits on the TV for as long as it
        // takes, and an idle timer re-armed on every frame costs a system call.
        ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
        ws.read_message_max(state->limits.max_message_bytes);
        auto member = std::make_shared<Member>(std::move(ws), state->limits.lag_limit);
        member->self_ref = member;
        std::shared_ptr<Room> room;
        switch (join(*state, *room_id, member, room)) {
          case Admission::Joined: break;
          case Admission::RoomLimit:
          case Admission::MemberLimit: {
            warn(kWebrtcTarget, "Refused WebSocket connection for room " + *room_id + ": relay is full");
            auto full = answer(req, bhttp::status::service_unavailable, "Relay is full");
            full.keep_alive(false);
            co_await bhttp::async_write(beast::get_lowest_layer(member->ws), full,
                                        asio::redirect_error(asio::use_awaitable, ec));
            co_return;
          }
        }
        co_await member->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          leave(*state, *room_id, member);
          co_return;
        }
        co_await handle_socket(member, state, *room_id);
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
    if (ec) {
      if (transient(ec)) {
        asio::steady_timer pause(server->acceptor.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      failure = ec;
      break;
    }
    // Signalling is a chat of small messages: no Nagle delay behind each one.
    socket.set_option(tcp::no_delay(true), ec);
    auto ex = socket.get_executor();
    asio::co_spawn(
        ex,
        [](tcp::socket s, std::shared_ptr<AppState> st) -> asio::awaitable<void> {
          try {
            co_await serve_connection(std::move(s), std::move(st));
          } catch (const std::exception& e) {
            error(kWebrtcTarget, std::string("Signaling connection failed: ") + e.what());
          }
        }(std::move(socket), server->state),
        asio::detached);
  }
  error(kWebrtcTarget, "Signaling server error: " + common::os_error(failure.value()));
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

std::string message_summary(std::string_view message) {
  if (auto v = common::json::parse_strict(message); v && v->is_object()) {
    if (auto it = v->find("type"); it != v->end() && it->is_string())
      return fmt::format("type={}, {} bytes", it->get<std::string>(), message.size());
  }
  return fmt::format("{} bytes", message.size());
}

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
  asio::co_spawn(ex, serve(server, fmt::format("{}:{}", local.address().to_string(), bound), bound), asio::detached);
  return bound;
}

std::expected<std::uint16_t, std::string> start_signaling_server(asio::any_io_executor ex, std::uint16_t port) {
  return start_relay(std::move(ex), "0.0.0.0", port);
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
