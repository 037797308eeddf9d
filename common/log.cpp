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

// The cache is read through trivially destructible thread-locals: a record
// from another thread-local object's destructor, after the holder is gone,
// takes its own reference instead.
thread_local std::uint64_t t_generation = 0;  // 0: nothing cached
thread_local const Sink* t_cached = nullptr;
thread_local bool t_cache_gone = false;
struct CachedSink {
  ~CachedSink() {
    t_cache_gone = true;
    t_generation = 0;
    t_cached = nullptr;
  }
  std::shared_ptr<const Sink> sink;
};
thread_local CachedSink t_holder;
// Inside a sink's call the cached reference must stay: replacing it could free
// the very sink that is running.
thread_local int t_depth = 0;

void drop_cached() {
  if (t_depth != 0 || t_cache_gone) return;
  t_generation = 0;
  t_cached = nullptr;
  t_holder.sink.reset();
}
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
  drop_cached();  // this thread lets go of the old one at once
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
  if (t_generation == generation) {
    sink = t_cached;
  } else {
    std::shared_lock lock(g_sink_mutex);
    if (t_depth == 0 && !t_cache_gone) {
      t_holder.sink = g_sink;
      t_cached = t_holder.sink.get();
      t_generation = g_generation.load(std::memory_order_relaxed);
      sink = t_cached;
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
