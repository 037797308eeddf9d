// The start of a native stream's worker thread: spawn it, wait for its first
// report, and on any failure stop and join it before returning the reason,
// so a failed start never leaves a thread running.
#pragma once

#include "common/bounded_channel.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace publisher::stream_worker {

struct StartTexts {
  std::string_view spawn_failed;  // "<this> ... thread": the system's reason follows
  std::string_view not_ready;     // "<this> did not ...": " within N ms" follows
  std::string_view exited;        // the worker ended without a report
  const char* thread_name;        // at most 15 bytes: tells the worker apart in a thread list
};

template <class Report>
struct Started {
  Report report;
  std::thread worker;
};

// `shared` has the atomics `stop` (asks the worker to end) and
// `worker_panicked` (set here when `body` throws). `body` sends one
// std::expected<Report, std::string> into the channel of `ready`.
template <class Report, class Shared, class Body>
std::expected<Started<Report>, std::string> start(common::ChannelReceiver<std::expected<Report, std::string>> ready,
                                                  std::shared_ptr<Shared> shared, Body body,
                                                  std::chrono::milliseconds limit, const StartTexts& texts) {
  std::thread worker;
  try {
    worker = std::thread([body = std::move(body), shared, name = texts.thread_name]() mutable {
      if (name) ::pthread_setname_np(::pthread_self(), name);
      try {
        body();
      } catch (...) {
        shared->worker_panicked = true;
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(texts.spawn_failed) + ": " + e.what());
  }

  auto end_failed = [&](std::string text) -> std::expected<Started<Report>, std::string> {
    shared->stop = true;
    worker.join();
    return std::unexpected(std::move(text));
  };
  auto got = ready.recv_timeout(limit);
  ready.reset();
  if (!got) {
    if (got.error() == common::RecvError::Timeout)
      return end_failed(std::string(texts.not_ready) + " within " + std::to_string(limit.count()) + " ms");
    return end_failed(std::string(texts.exited));
  }
  if (!*got) return end_failed(std::move(got->error()));
  return Started<Report>{std::move(**got), std::move(worker)};
}

}  // namespace publisher::stream_worker
