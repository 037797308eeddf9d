// The application's log sink against spdlog's rotating file sink writing the
// same lines ("[date][time][LEVEL][target] message", 5 MiB files, three kept).
//
//   qv_log_sink_bench [records] [--ours]   (--ours: our sink alone, for profiling)
//
// Our sink formats on the caller's thread and queues the line for its writer
// thread, which appends it about a millisecond later. The peer it is measured
// against is spdlog's asynchronous logger (one worker thread, blocking when
// its queue is full); spdlog's synchronous logger, buffered in stdio and
// flushing every record, is shown too. Every run ends with a flush, counted.
#define SPDLOG_LEVEL_NAMES {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"}
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "core/log_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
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

// Time per record until the file has every record; `callers` receives the
// time per record until the writing threads were done.
double ours(int records, int threads, double* callers = nullptr) {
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
  const double caller_ns =
      ns_per_record(records, threads, [&](int i) { common::logging::info(kTarget, msgs[i & 255]); });
  if (callers) *callers = caller_ns;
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

// spdlog's asynchronous logger: callers queue the record for spdlog's own
// thread, which formats and writes it (the closest match to our sink).
double spd_async(int records, int threads) {
  const auto dir = fresh_dir("spdlog-async");
  auto file_sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "青禾投屏.log").string(),
                                                                         core::log_sink::kMaxFileBytes, 3);
  auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
  auto logger = std::make_shared<spdlog::async_logger>(kTarget, file_sink, pool, spdlog::async_overflow_policy::block);
  logger->set_pattern("[%Y-%m-%d][%H:%M:%S][%l][%n] %v");
  logger->set_level(spdlog::level::debug);
  std::vector<std::string> msgs;
  for (int i = 0; i < 256; ++i) msgs.push_back(message(i));
  const auto start = Clock::now();
  ns_per_record(records, threads, [&](int i) { logger->info(msgs[i & 255]); });
  logger->flush();
  // flush() only queues a request; the pool's thread is done once it is gone.
  logger.reset();
  pool.reset();
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / records;
  fs::remove_all(dir);
  return ns;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::atoi(argv[1]) : 400'000;
  if (argc > 2 && std::string_view(argv[2]) == "--ours") {
    for (int threads : {1, 4}) {
      double callers = 0;
      const double ns = ours(records, threads, &callers);
      std::printf("%d threads: %.0f ns per record (callers %.0f)\n", threads, ns, callers);
    }
    return 0;
  }
  std::printf("%d records of ~110 bytes, 5 MiB files, three kept (best and median of 5 runs, ns per record)\n",
              records);
  std::printf("%-8s %14s %14s %20s %8s %18s %20s\n", "threads", "ours", "ours callers", "spdlog async", "ratio",
              "spdlog buffered", "spdlog flush-each");
  auto best_median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return std::pair{v.front(), v[v.size() / 2]};
  };
  for (int threads : {1, 4}) {
    std::vector<double> a, b, c, d, e;
    for (int run = 0; run < 5; ++run) {
      double callers = 0;
      a.push_back(ours(records, threads, &callers));
      e.push_back(callers);
      b.push_back(spd_async(records, threads));
      c.push_back(spd(records, threads, false));
      d.push_back(spd(records, threads, true));
    }
    const auto [a0, a1] = best_median(a);
    const auto [b0, b1] = best_median(b);
    const auto [c0, c1] = best_median(c);
    const auto [d0, d1] = best_median(d);
    const auto [e0, e1] = best_median(e);
    std::printf("%-8d %6.0f/%-7.0f %6.0f/%-7.0f %10.0f/%-9.0f %8.2f %8.0f/%-9.0f %9.0f/%-10.0f\n", threads, a0, a1, e0,
                e1, b0, b1, a1 / b1, c0, c1, d0, d1);
  }
  std::printf("best/median; ratio: ours / spdlog async, medians (below 1 is faster); \"ours callers\" stops\n"
              "when the writing threads return, before the writer has stored everything\n");
  return 0;
}
