#include "common/job_threads.hpp"

namespace common {

JobThreads::JobThreads(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

JobThreads::~JobThreads() { shutdown(); }

bool JobThreads::start(std::move_only_function<void()> job) {
  std::lock_guard lock(m_);
  if (closed_) return false;
  queue_.push_back(std::move(job));
  if (idle_ < queue_.size() && threads_.size() < kMaxThreads) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread now: the job waits for one of those running.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  wake_.notify_one();
  return true;
}

void JobThreads::work() {
  std::unique_lock lock(m_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    --idle_;
    if (closed_) return;  // what still waits is dropped with the context
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the thread takes the next
    lock.lock();
  }
}

bool JobThreads::deliver(std::move_only_function<void()> post) {
  std::lock_guard lock(m_);
  if (closed_) return false;
  post();
  return true;
}

std::size_t JobThreads::threads() const {
  std::lock_guard lock(m_);
  return threads_.size();
}

void JobThreads::shutdown() {
  std::vector<std::thread> all;
  std::deque<std::move_only_function<void()>> waiting;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    all.swap(threads_);
    waiting.swap(queue_);
  }
  wake_.notify_all();
  waiting.clear();  // outside the lock: what the jobs hold may post or lock in its destructor
  for (auto& t : all)
    if (t.get_id() != std::this_thread::get_id()) t.join();
    else t.detach();
}

}  // namespace common
