#include "common/log.hpp"
#include "common/log_level.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace common::logging {
namespace {

// Every record reads the sink, and it changes only at start-up and in tests:
// each thread keeps its own reference and takes the lock again only when the
// generation has moved, so records on several threads share no written memory.
// A replaced sink lives on until each thread that used it writes again or ends.
std::shared_mutex g_sink_mutex;
std::shared_ptr<const Sink> g_sink;
std::atomic<std::uint64_t> g_generation{1};

struct CachedSink {
  std::uint64_t generation = 0;
  std::shared_ptr<const Sink> sink;
};
thread_local CachedSink t_sink;
// Inside a sink's call the cached reference must stay: replacing it could free
// the very sink that is running.
thread_local int t_depth = 0;
std::atomic<int> g_min_level{0};
std::mutex g_mutex;
std::shared_ptr<const std::function<void()>> g_flush;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  g_min_level.store(0, std::memory_order_relaxed);
  {
    std::unique_lock lock(g_sink_mutex);
    g_sink.swap(next);
    g_generation.fetch_add(1, std::memory_order_release);
  }
  if (t_depth == 0) t_sink = {};  // this thread lets go of the old one at once
}

void set_lowest_level(Level lowest) { g_min_level.store(static_cast<int>(lowest), std::memory_order_relaxed); }

bool enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed); }

void set_flush(std::function<void()> fn) {
  auto next = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  std::lock_guard lock(g_mutex);
  g_flush = std::move(next);
}

void flush() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(g_mutex);
    fn = g_flush;
  }
  if (fn) (*fn)();
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  const auto generation = g_generation.load(std::memory_order_acquire);
  std::shared_ptr<const Sink> nested;  // a call from within a sink holds its own reference
  const Sink* sink = nullptr;
  if (t_sink.generation == generation) {
    sink = t_sink.sink.get();
  } else {
    std::shared_lock lock(g_sink_mutex);
    if (t_depth == 0) {
      t_sink = {g_generation.load(std::memory_order_relaxed), g_sink};
      sink = t_sink.sink.get();
    } else {
      nested = g_sink;
      sink = nested.get();
    }
  }
  if (sink) {
    struct Depth {
      Depth() { ++t_depth; }
      ~Depth() { --t_depth; }
    } depth;
    (*sink)(level, target, message);
    return;
  }
  std::string line = "[" + std::string(target) + "][" + std::string(level_name(level)) + "] " +
                     std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace common::logging
