#pragma once
// The negotiation's HTTP server: POST "/cast/request", "/negotiation" and "/"
// on the listener the start bound.
#include "receiver/signaling.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

namespace receiver::signaling {

struct ServerLimits {
  std::size_t max_connections = 64;             // open at once; more are closed unanswered
  std::size_t max_per_address = 4;              // open at once from one address, so one host cannot lock phones out
  std::chrono::milliseconds request_timeout{10'000};  // for a whole request, and for an idle keep-alive
};

boost::asio::awaitable<void> start_signaling_server(boost::asio::ip::tcp::acceptor listener,
                                                    std::shared_ptr<const SignalingState> state,
                                                    ServerLimits limits = {});

}  // namespace receiver::signaling
