#include "shell/runtime.hpp"

#include "common/log.hpp"
#include "common/panic.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace shell {

Runtime::Runtime(unsigned threads) : guard_(boost::asio::make_work_guard(io_)) {
  // Most of its tasks wait on the network or a child; beyond eight workers a
  // many-core machine only pays each thread's stack, TLS and malloc arena.
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A task that throws must not take the worker (and the process) with it.
          common::logging::error("corvel::runtime", std::string("task failed: ") + e.what());
          common::panic::report(std::string("task failed: ") + e.what());
        } catch (...) {
          common::logging::error("corvel::runtime", "task failed with an unknown exception");
          common::panic::report("task failed with an unknown exception");
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  workers_.clear();
}

}  // namespace shell
