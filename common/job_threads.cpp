#include "common/job_threads.hpp"

#include <atomic>

namespace common {

JobThreads::JobThreads(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

JobThreads::~JobThreads() { shutdown(); }

bool JobThreads::start(std::move_only_function<void()> job) {
  std::list<Entry> finished;
  {
    std::lock_guard lock(m_);
    if (closed_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([job = std::move(job), done]() mutable {
                          job();
                          job = nullptr;  // what the job holds goes before the thread counts as done
                          done->store(true);
                        }),
                        done});
  }
  for (auto& e : finished) e.thread.join();
  return true;
}

bool JobThreads::deliver(std::move_only_function<void()> post) {
  std::lock_guard lock(m_);
  if (closed_) return false;
  post();
  return true;
}

void JobThreads::shutdown() {
  std::list<Entry> all;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    all.swap(threads_);
  }
  for (auto& e : all)
    if (e.thread.joinable() && e.thread.get_id() != std::this_thread::get_id()) e.thread.join();
    else if (e.thread.joinable()) e.thread.detach();
}

}  // namespace common
