#include "common/loop_threads.hpp"

#include <pthread.h>

namespace common {

namespace asio = boost::asio;

LoopThreads::LoopThreads(unsigned n, std::string name) : name_(std::move(name)) {
  for (unsigned i = 0; i < n; ++i) {
    auto& io = *contexts_.emplace_back(std::make_unique<asio::io_context>(1));
    guards_.emplace_back(asio::make_work_guard(io));
  }
}

LoopThreads::~LoopThreads() { stop(); }

void LoopThreads::start() {
  for (std::size_t i = threads_.size(); i < contexts_.size(); ++i) {
    // Linux keeps 15 characters of a thread's name.
    threads_.emplace_back([&io = *contexts_[i], name = (name_ + "-" + std::to_string(i)).substr(0, 15)] {
      ::pthread_setname_np(::pthread_self(), name.c_str());
      for (;;) {
        try {
          io.run();
          return;
        } catch (...) {
          // One handler's exception must not end the loop of the others.
        }
      }
    });
  }
}

void LoopThreads::stop() {
  guards_.clear();
  for (auto& io : contexts_) io->stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

}  // namespace common
