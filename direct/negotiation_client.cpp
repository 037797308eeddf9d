// The negotiation with the TV: one POST per attempt over plain HTTP without
// a proxy, 27181 then 27180, until a reply reads or the deadline passes.
#include "direct/negotiation.hpp"

#include "common/log.hpp"
#include "common/on_strand.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <tuple>
#include <variant>

namespace direct {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;
namespace log = common::logging;

// --- the exchange ----------------------------------------------------------------------------

namespace {

struct AttemptError {
  bool is_timeout = false;
  bool is_connect = false;
  std::string text;
};

enum class Phase { Connect, Exchange };

// One POST without proxy; the reply body is bounded.
asio::awaitable<std::expected<http::response<http::string_body>, AttemptError>> post_once(
    const std::string& host, std::uint16_t port, const std::string& body, Phase& phase) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(AttemptError{false, true, "failed to resolve " + host + ": " + rec.message()});
  beast::tcp_stream stream(ex);
  auto [cec, ep] = co_await stream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(AttemptError{false, true, "error trying to connect: " + cec.message()});
  phase = Phase::Exchange;
  http::request<http::string_body> req{http::verb::post, "/cast/request", 11};
  req.set(http::field::host, host + ":" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "*/*");
  req.body() = body;
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return std::unexpected(AttemptError{false, false, "error sending request: " + wec.message()});
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReplyBytes);
  parser.header_limit(16 * 1024);
  auto [rdec, rn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rdec) co_return std::unexpected(AttemptError{false, false, "error reading response: " + rdec.message()});
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return parser.release();
}

using Raced = std::variant<std::expected<http::response<http::string_body>, AttemptError>, std::tuple<error_code>>;

asio::awaitable<Raced> post_within(const std::string& host, std::uint16_t port, const std::string& body,
                                   Phase& phase, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  co_return co_await (post_once(host, port, body, phase) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::awaitable<std::optional<NegotiateResponse>> try_negotiate(const std::string& host, std::uint16_t port,
                                                                const std::string& url, const std::string& body,
                                                                std::chrono::milliseconds timeout) {
  Phase phase = Phase::Connect;
  // On a strand of its own: commands run on several threads, where the
  // timer's cancellation of the POST could be lost (common/on_strand.hpp),
  // and a TV that never answers would then hold the negotiation for ever.
  auto racing = post_within(host, port, body, phase, timeout);
  auto raced = co_await common::await_on_strand(std::move(racing));
  AttemptError err;
  if (raced.index() == 1) {
    err = {true, phase == Phase::Connect, "operation timed out"};
  } else {
    auto& got = std::get<0>(raced);
    if (got) {
      auto& res = *got;
      const unsigned code = res.result_int();
      if (code < 200 || code > 299) {
        log::warn(kClientTarget, fmt::format("tidelink-tcp | Negotiate {} returned HTTP {} {}", url, code,
                                             std::string(http::obsolete_reason(res.result()))));
        co_return std::nullopt;
      }
      auto parsed = read_negotiate_response(res.body());
      if (!parsed) {
        log::warn(kClientTarget, fmt::format("tidelink-tcp | Negotiate {} failed to parse response: {}", url,
                                             parsed.error()));
        co_return std::nullopt;
      }
      co_return std::move(*parsed);
    }
    err = got.error();
  }
  log::warn(kClientTarget, fmt::format("tidelink-tcp | Negotiate {} failed: is_timeout={} is_connect={} err={}", url,
                                       debug_flag(err.is_timeout), debug_flag(err.is_connect), err.text));
  co_return std::nullopt;
}

void log_reply_facts(const DirectNegotiationResult& r) {
  if (r.tv_info)
    log::info(kClientTarget, fmt::format("tidelink-tcp | TV Info: sdkInt={}, version={}, network={}",
                                         debug_text(r.tv_info->sdk_int), debug_text(r.tv_info->version_release),
                                         debug_text(r.tv_info->network)));
  if (r.tv_constraints)
    log::info(kClientTarget,
              fmt::format("tidelink-tcp | TV Constraints: targetFps={}, maxTier={}, maxBitrateKbps={}, disableAbr={}",
                          debug_text(r.tv_constraints->target_fps), debug_text(r.tv_constraints->max_tier),
                          debug_text(r.tv_constraints->max_bitrate_kbps), debug_flag(r.tv_constraints->disable_abr)));
}

}  // namespace

asio::awaitable<DirectNegotiationResult> negotiate_direct_streaming(DirectNegotiationConfig config,
                                                                    NegotiationTiming timing) {
  const std::string body = write_negotiate_request(build_negotiate_request(config));
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  std::uint32_t attempts = 0;
  auto reached = [&] { return std::chrono::steady_clock::now() >= deadline; };
  while (!reached()) {
    bool out_of_time = false;
    for (auto port : timing.ports) {
      ++attempts;
      const std::string url = "http://" + config.host + ":" + std::to_string(port) + "/cast/request";
      log::info(kClientTarget, fmt::format("tidelink-tcp | Negotiating on {} (attempt {})", url, attempts));
      auto reply = co_await try_negotiate(config.host, port, url, body, timing.request_timeout);
      if (reply) {
        auto result = judge_reply(*reply);
        if (result.success) log_reply_facts(result);
        co_return result;
      }
      if (reached()) {
        out_of_time = true;
        break;
      }
    }
    if (out_of_time || reached()) break;
    asio::steady_timer pause(ex, timing.pause);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return DirectNegotiationResult::failure(
      fmt::format("Negotiation timed out after {} attempts (ports 27181, 27180)", attempts));
}

}  // namespace direct
