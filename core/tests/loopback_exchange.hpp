#pragma once
// A small network exchange for tests that must show the runtime still serves:
// one connection accepted and answered on the caller's executor over loopback.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <string_view>

namespace test_support {

inline boost::asio::awaitable<std::string> loopback_round_trip() {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto served = co_await acceptor.async_accept(asio::use_awaitable);
  co_await asio::async_write(served, asio::buffer(std::string_view("pong")), asio::use_awaitable);
  std::string got(4, '\0');
  co_await asio::async_read(client, asio::buffer(got), asio::use_awaitable);
  co_return got;
}

}  // namespace test_support
