// MediaServer: the RTSP relay and its HTTP API, started by the application
// beside itself (see server.hpp).
#include "sidecars/media_server/config.hpp"
#include "sidecars/media_server/server.hpp"

#include "common/rate_limit.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <utility>

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
using media_server::LogLevel;

namespace {

// Lines to standard output (which the application forwards) and to a file
// per day in the log folder; files older than the kept days are removed.
// What LAN hosts make us log is bounded twice: past a burst, lines pass at a
// steady rate (the rest are counted, and the count is written with the next
// line that passes), and a day's file stops growing at kMaxFileBytes.
class Logger {
 public:
  static constexpr std::uintmax_t kMaxFileBytes = 8 * 1024 * 1024;
  static constexpr double kLinesPerSecond = 20;
  static constexpr double kBurst = 200;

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
    const auto path = dir / ("MediaServer_" + stamp("%Y-%m-%d") + ".log");
    file_bytes_ = fs::file_size(path, ec);
    if (ec) file_bytes_ = 0;
    file_.open(path, std::ios::app);
  }

  void write(LogLevel level, const std::string& msg, bool always = false) {
    if (!always && static_cast<int>(level) < level_) return;
    std::lock_guard l(m_);
    if (!budget_.take()) {
      ++held_;
      return;
    }
    if (held_) put(LogLevel::Warn, std::to_string(std::exchange(held_, 0)) + " log lines not written: more than " +
                                       std::to_string(int(kLinesPerSecond)) + " a second");
    put(level, msg);
  }

 private:
  void put(LogLevel level, const std::string& msg) {
    static const char* kTag = "TDIWE";
    const std::string line = stamp("%Y-%m-%d %H:%M:%S") + " " + kTag[static_cast<int>(level)] + " " + msg + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (!file_) return;
    if (file_bytes_ + line.size() > kMaxFileBytes) {
      file_ << stamp("%Y-%m-%d %H:%M:%S") << " W log file full: later lines of the day go to standard output only\n";
      file_.close();
      return;
    }
    file_ << line << std::flush;
    file_bytes_ += line.size();
  }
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
  std::uintmax_t file_bytes_ = 0;
  common::TokenBucket budget_{kLinesPerSecond, kBurst};
  std::uint64_t held_ = 0;
  std::mutex m_;
};

}  // namespace

int main(int argc, char** argv) {
  // Whoever started us may not have asked for a parent-death signal: we end
  // with our parent ourselves, so its ports never stay taken after it went.
  const pid_t parent = ::getppid();
  int given = 0;
  if (::prctl(PR_GET_PDEATHSIG, &given) == 0 && given == 0) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 1;  // it ended before the call
  const int parent_fd = int(::syscall(SYS_pidfd_open, parent, 0));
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
  auto stop = [&](const char* why) {
    logger.write(LogLevel::Info, why, true);  // a stop is always told
    server.stop();
    io.stop();
  };
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) stop("stopping");
  });
  // The parent-death signal goes with the thread that started us, which may
  // end long before the process: the parent's pidfd tells the process's end.
  std::optional<boost::asio::posix::stream_descriptor> watch;
  if (parent_fd >= 0 && parent > 1) {
    watch.emplace(io, parent_fd);
    watch->async_wait(boost::asio::posix::descriptor_base::wait_read, [&](boost::system::error_code ec) {
      if (!ec) stop("stopping: the parent process ended");
    });
  }
  io.run();
  return 0;
}
