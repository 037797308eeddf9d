#pragma once
// The media server: an RTSP relay that takes one publisher per stream path
// (ANNOUNCE/SETUP/RECORD over interleaved TCP, from this machine only) and
// serves its packets unchanged to players (DESCRIBE/SETUP/PLAY, interleaved
// TCP or UDP, one pair of UDP ports per track), plus the HTTP API that lists streams and players. Everything
// runs on one thread of the io_context it is given.
#include "sidecars/media_server/config.hpp"
#include "sidecars/media_server/wire.hpp"

#include <boost/asio/io_context.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace media_server {

enum class LogLevel { Trace = 0, Debug, Info, Warn, Error };
using LogFn = std::function<void(LogLevel, const std::string&)>;

class Server {
 public:
  Server(boost::asio::io_context& io, Config config, LogFn log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the RTSP listener, the UDP pair and the API listener, and starts serving.
  std::expected<void, std::string> start();
  void stop();

  std::uint16_t rtsp_port() const;
  std::uint16_t api_port() const;
  // The UDP (RTP, RTCP) ports of a track's packets.
  std::pair<std::uint16_t, std::uint16_t> udp_ports(std::size_t track = 0) const;

  // The API's answer to one request: HTTP status and JSON body.
  std::pair<int, std::string> api(const wire::HttpTarget& request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace media_server
