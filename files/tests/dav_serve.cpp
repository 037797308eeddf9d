// Serves one folder over WebDAV on 127.0.0.1 for the client tests and the
// benchmark: prints "port <n>" once listening, stops on SIGTERM or SIGINT
// (gracefully, exit status 0).
//   qv_dav_serve <root> [--port N] [--variant media|transfer] [--user U --password P]
//                [--app-data DIR] [--threads N] [--log-dir DIR]
// --log-dir: lines go through the application's sink at its default level
// into a file there (the benchmark), instead of to standard error.
#include "common/log.hpp"
#include "common/log_level.hpp"
#include "core/log_sink.hpp"
#include "files/http_server.hpp"
#include "files/webdav_handler.hpp"
#include "files/webdav_router.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <root> [--port N] [--variant media|transfer] [--user U --password P] [--app-data DIR] [--threads N] [--log-dir DIR]\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  unsigned port = 0;
  auto variant = files::DavVariant::Transfer;
  std::optional<std::string> user, password;
  std::string app_data = root + ".app-data";  // beside the served folder, not in it
  unsigned threads = 0;
  std::string log_dir;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") port = static_cast<unsigned>(std::stoul(v));
    else if (k == "--variant") variant = v == "media" ? files::DavVariant::Media : files::DavVariant::Transfer;
    else if (k == "--user") user = v;
    else if (k == "--password") password = v;
    else if (k == "--app-data") app_data = v;
    else if (k == "--threads") threads = static_cast<unsigned>(std::stoul(v));
    else if (k == "--log-dir") log_dir = v;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  std::shared_ptr<core::log_sink::Sink> sink;
  if (!log_dir.empty()) {
    core::log_sink::Options o;
    o.folder = log_dir;
    o.base_name = "dav-serve";
    o.to_stdout = false;
    o.console_enabled = false;
    sink = std::make_shared<core::log_sink::Sink>(std::move(o));
    sink->open();
    common::logging::set_sink([sink](common::logging::Level level, std::string_view target, std::string_view message) {
      sink->write(level, target, message);
    });
    common::logging::set_lowest_level(common::logging::Level::Debug);
  }
  files::AppHandle app;
  app.app_data_dir = [app_data]() -> std::expected<std::filesystem::path, std::string> { return app_data; };
  files::remove_stale_temporaries(root);
  // --threads: the server loops; this thread only waits for the signal.
  if (threads) files::HttpServer::set_loop_count(threads);
  boost::asio::io_context io;
  auto router = files::build_webdav_router(root, variant, app, user, password);
  auto server = files::HttpServer::start(io, "127.0.0.1", static_cast<std::uint16_t>(port), router);
  if (!server) {
    std::fprintf(stderr, "cannot listen: %s\n", server.error().c_str());
    return 1;
  }
  // Ready only once all it needs is made: the signal set takes descriptors (its
  // pipe, this loop's reactor), and a test may lower the limit as soon as it reads the port.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { (*server)->stop(); });
  std::printf("port %u\n", (*server)->port());
  std::fflush(stdout);
  io.run();
  // The connections end on the server's own loops.
  (*server)->wait();
  common::logging::set_sink(nullptr);
  return 0;
}
