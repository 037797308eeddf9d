// The application's log sink against spdlog's rotating file sink writing the
// same lines ("[date][time][LEVEL][target] message", 5 MiB files, three kept).
//
//   qv_log_sink_bench [records]
//
// Our sink queues each record for its writer thread, which appends it about a
// millisecond later; spdlog's default buffers in stdio and writes when the
// buffer fills. Both runs end with a flush, counted in the time. A spdlog run
// that flushes every record is shown too.
#define SPDLOG_LEVEL_NAMES {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"}
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "core/log_sink.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTarget = "quorvane_desktop";

std::string message(int i) {
  return fmt::format("[TessalyService] GET /manifest from 192.168.1.{} cast.available=true cast={{\"bindIp\":null}}",
                     i % 250);
}

fs::path fresh_dir(const char* name) {
  auto dir = fs::temp_directory_path() / fmt::format("qv-log-bench-{}-{}", name, ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

template <class Fn>
double ns_per_record(int records, int threads, Fn&& write) {
  const auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = t; i < records; i += threads) write(i);
    });
  for (auto& th : pool) th.join();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / records;
}

double ours(int records, int threads) {
  const auto dir = fresh_dir("ours");
  core::log_sink::Options o;
  o.folder = dir;
  o.base_name = "青禾投屏";
  o.to_stdout = false;
  o.console_enabled = false;
  auto sink = std::make_shared<core::log_sink::Sink>(std::move(o));
  sink->open();
  common::logging::set_sink([sink](common::logging::Level l, std::string_view target, std::string_view m) {
    sink->write(l, target, m);
  });
  std::vector<std::string> msgs;
  for (int i = 0; i < 256; ++i) msgs.push_back(message(i));
  const auto start = Clock::now();
  ns_per_record(records, threads, [&](int i) { common::logging::info(kTarget, msgs[i & 255]); });
  sink->flush();  // counted: the records are in the file when the run ends
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / records;
  common::logging::set_sink(nullptr);
  sink.reset();
  fs::remove_all(dir);
  return ns;
}

double spd(int records, int threads, bool flush_each) {
  const auto dir = fresh_dir("spdlog");
  auto file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "青禾投屏.log").string(),
                                                                         core::log_sink::kMaxFileBytes, 3);
  spdlog::logger logger(kTarget, file_sink);
  logger.set_pattern("[%Y-%m-%d][%H:%M:%S][%l][%n] %v");
  logger.set_level(spdlog::level::debug);
  if (flush_each) logger.flush_on(spdlog::level::trace);
  std::vector<std::string> msgs;
  for (int i = 0; i < 256; ++i) msgs.push_back(message(i));
  const auto start = Clock::now();
  ns_per_record(records, threads, [&](int i) { logger.info(msgs[i & 255]); });
  logger.flush();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / records;
  fs::remove_all(dir);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 400'000;
  std::printf("%d records of ~110 bytes, 5 MiB files, three kept (best of 3 runs)\n", records);
  std::printf("%-8s %10s %16s %8s %20s %8s\n", "threads", "ours ns", "spdlog (default)", "ratio",
              "spdlog flush-each", "ratio");
  for (int threads : {1, 4}) {
    double a = 1e18, b = 1e18, c = 1e18;
    for (int run = 0; run < 3; ++run) {
      a = std::min(a, ours(records, threads));
      b = std::min(b, spd(records, threads, true));
      c = std::min(c, spd(records, threads, false));
    }
    std::printf("%-8d %10.0f %16.0f %8.2f %20.0f %8.2f\n", threads, a, c, a / c, b, a / b);
  }
  return 0;
}
