// MediaServer: the RTSP relay and its HTTP API, started by the application
// beside itself (see server.hpp).
#include "sidecars/media_server/config.hpp"
#include "sidecars/media_server/server.hpp"

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

namespace fs = std::filesystem;
using media_server::LogLevel;

namespace {

// Lines to standard output (which the application forwards) and to a file
// per day in the log folder; files older than the kept days are removed.
class Logger {
 public:
  Logger(int level, const fs::path& dir, int days) : level_(level) {
    if (dir.empty()) return;
    std::error_code ec;
    fs::create_directories(dir, ec);
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.starts_with("MediaServer_") && name.ends_with(".log") && it->last_write_time(ec) < cutoff)
        fs::remove(it->path(), ec);
    }
    file_.open(dir / ("MediaServer_" + stamp("%Y-%m-%d") + ".log"), std::ios::app);
  }

  void write(LogLevel level, const std::string& msg, bool always = false) {
    if (!always && static_cast<int>(level) < level_) return;
    static const char* kTag = "TDIWE";
    const std::string line = stamp("%Y-%m-%d %H:%M:%S") + " " + kTag[static_cast<int>(level)] + " " + msg + "\n";
    std::lock_guard l(m_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (file_) file_ << line << std::flush;
  }

 private:
  static std::string stamp(const char* format) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
  }
  int level_;
  std::ofstream file_;
  std::mutex m_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto options = media_server::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "MediaServer: %s\n", options.error().c_str());
    return 2;
  }
  auto config = media_server::load_config(options->config);
  if (!config) {
    std::fprintf(stderr, "MediaServer: %s\n", config.error().c_str());
    return 2;
  }
  Logger logger(options->log_level, options->log_dir, options->log_days);
  boost::asio::io_context io(1);
  media_server::Server server(io, std::move(*config), [&](LogLevel l, const std::string& m) { logger.write(l, m); });
  if (auto r = server.start(); !r) {
    // At error level whatever -l says: a port held by another program ends
    // the server, and the application's log must show why.
    logger.write(LogLevel::Error, "cannot start: " + r.error(), true);
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    logger.write(LogLevel::Info, "stopping");
    server.stop();
    io.stop();
  });
  io.run();
  return 0;
}
