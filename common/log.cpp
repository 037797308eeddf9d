#include "common/log.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace common::logging {
namespace {

std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;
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
  std::lock_guard lock(g_mutex);
  g_sink = std::move(next);
}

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
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(level, target, message);
    return;
  }
  std::string line = "[" + std::string(target) + "][" + std::string(level_name(level)) + "] " +
                     std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace common::logging
