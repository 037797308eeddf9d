#include "receiver/signaling_server.hpp"

#include "common/log.hpp"
#include "common/task.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <map>
#include <mutex>
#include <string>

namespace receiver::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace log = common::logging;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

bool negotiation_path(std::string_view target) {
  target = target.substr(0, target.find('?'));
  return target == "/cast/request" || target == "/negotiation" || target == "/";
}

http::response<http::string_body> answer(const SignalingState& state, const http::request<http::string_body>& req,
                                         const std::string& peer_ip) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  const std::string_view target(req.target().data(), req.target().size());
  if (!negotiation_path(target)) {
    res.result(http::status::not_found);
  } else if (req.method() != http::verb::post) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "POST");
  } else {
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    res.body() = handle_negotiation(state, req.body(), peer_ip).body;
  }
  res.prepare_payload();
  return res;
}

// Open negotiation connections, in all and per source address; only the
// accept loop and the connection tasks' ends touch it.
struct OpenCount {
  std::mutex m;
  std::size_t total = 0;
  std::map<std::string, std::size_t> by_address;

  bool take(const std::string& ip, const ServerLimits& limits) {
    std::lock_guard l(m);
    auto& n = by_address[ip];
    if (total >= limits.max_connections || n >= limits.max_per_address) {
      if (n == 0) by_address.erase(ip);
      return false;
    }
    ++n;
    ++total;
    return true;
  }
  void give_back(const std::string& ip) {
    std::lock_guard l(m);
    --total;
    if (auto it = by_address.find(ip); it != by_address.end() && --it->second == 0) by_address.erase(it);
  }
};

struct Counter {
  Counter(std::shared_ptr<OpenCount> n, std::string a) : open(std::move(n)), ip(std::move(a)) {}
  ~Counter() { open->give_back(ip); }
  std::shared_ptr<OpenCount> open;
  std::string ip;
};

asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<const SignalingState> state, ServerLimits limits,
                            std::shared_ptr<OpenCount> open, std::string peer_ip) {
  Counter counted(std::move(open), peer_ip);
  error_code ec;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxRequestBody);
    stream.expires_after(limits.request_timeout);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A body over the limit gets its answer; anything else just closes.
      if (ec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.keep_alive(false);
        res.prepare_payload();
        stream.expires_after(limits.request_timeout);
        co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    auto res = answer(*state, parser.get(), peer_ip);
    stream.expires_after(limits.request_timeout);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

}  // namespace

asio::awaitable<void> start_signaling_server(tcp::acceptor listener, std::shared_ptr<const SignalingState> state,
                                             ServerLimits limits) {
  error_code ec;
  const auto local = listener.local_endpoint(ec);
  if (ec)
    log::warn(kTarget, "Signaling Server starting, but local_addr failed: " + ec.message());
  else
    log::info(kTarget, "Starting Signaling Server on " + local.address().to_string() + ":" + std::to_string(local.port()));
  auto open = std::make_shared<OpenCount>();
  // The connections end with the server: a stopped receiver answers no more negotiations.
  std::vector<common::TaskHandle> connections;
  struct AbortAll {
    std::vector<common::TaskHandle>& tasks;
    ~AbortAll() {
      for (auto& t : tasks) t.abort();
    }
  } abort_all{connections};
  for (;;) {
    tcp::socket socket(asio::make_strand(listener.get_executor()));
    co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    const auto peer = socket.remote_endpoint(ec);
    if (ec) continue;
    auto peer_ip = peer.address().to_string();
    if (!open->take(peer_ip, limits)) {
      socket.close(ec);
      continue;
    }
    std::erase_if(connections, [](const common::TaskHandle& t) { return t.finished(); });
    auto ex = socket.get_executor();
    connections.push_back(common::spawn_task(ex, serve(std::move(socket), state, limits, open, std::move(peer_ip)),
                                             "negotiation connection"));
  }
}

}  // namespace receiver::signaling
