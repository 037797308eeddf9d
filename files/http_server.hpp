#pragma once
// A plain HTTP/1.1 server for the WebDAV routers: one coroutine per
// connection, stopped gracefully on request. Connections run on the
// process's server loops (a few threads, one event loop each), not on the
// caller's io_context.
#include "common/async_signals.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace files {

struct Router;  // built by build_webdav_router (webdav_router.hpp)
enum class DavVariant;

// Every server here stops on the shared one-shot signal.
using common::make_stop_channel;
using common::StopReceiver;
using common::StopSender;

class HttpServer {
 public:
  // Binds address:port (port 0: the system picks one) and starts accepting.
  // The error text is the system's reason for a failed bind. `io` is the
  // caller's runtime; the server itself runs on the server loops.
  static std::expected<std::shared_ptr<HttpServer>, std::string> start(
      boost::asio::io_context& io, const std::string& address, std::uint16_t port,
      std::shared_ptr<const Router> router);

  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;

  // How many server loops the process runs (0: one per core, 2 to 8). Only
  // a call before the first server starts has an effect.
  static void set_loop_count(unsigned n);

  // Graceful stop: no new connections; a connection serving a request finishes
  // it (a long download runs to its end), idle ones are closed. Idempotent.
  void stop();
  // Blocks until accepting has ended and every connection is closed. Must not
  // run on a server loop.
  void wait();
  bool finished() const;
  // Runs `fn` once, on the thread that closes the last connection, after
  // accepting has ended and every connection is closed.
  void on_finished(std::function<void()> fn);

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The HTTP server task of a WebDAV server: serves until the stop signal,
// then stops gracefully. The media-share server writes "WebDAV server
// stopped" to standard output once the last connection has ended; the
// file-transfer server's end lines belong to its owner (pass on_end).
void run_webdav_server_task(const std::shared_ptr<HttpServer>& server, StopReceiver stop, DavVariant variant,
                            std::function<void()> on_end = {});

}  // namespace files
