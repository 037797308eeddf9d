#pragma once
// A host with only what the RTSP path uses: the streaming state, recorded
// events and a small async runtime.
#include "host/host.hpp"
#include "rtsp/streaming_state.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <stdexcept>
#include <thread>

namespace rtsp_test {

struct Event {
  std::string name;
  host::Json payload;
};

class FakeHost : public host::Host {
 public:
  explicit FakeHost(unsigned threads = 2) : guard_(boost::asio::make_work_guard(io_)) {
    state_ = std::any(streaming);
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~FakeHost() override { stop_runtime(); }
  // Ends the runtime's threads. A derived host calls it first in its own
  // destructor: a task still running (a child's log lines) calls this host's
  // virtual emit, which must not meet the destruction of the derived part.
  void stop_runtime() {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }
  void emit(const std::string& event, const host::Json& payload) override {
    std::lock_guard l(mutex_);
    events_.push_back({event, payload});
  }
  void emit_to(const std::string&, const std::string& event, const host::Json& payload) override { emit(event, payload); }
  void run_on_main(std::function<void()> fn) override { fn(); }
  boost::asio::any_io_executor executor() override { return io_.get_executor(); }
  host::WindowSystem& windows() override { throw std::logic_error("no windows here"); }
  host::MenuSystem& menus() override { throw std::logic_error("no menus here"); }
  host::LaunchAtLogin& launch_at_login() override { throw std::logic_error("no login items here"); }
  std::expected<void, std::string> spawn_detached(const std::vector<std::string>&) override {
    return std::unexpected(std::string("not here"));
  }
  void exit(int) override {}
  const std::vector<std::string>& args() const override { return args_; }

  std::vector<Event> events() {
    std::lock_guard l(mutex_);
    return events_;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard l(mutex_);
    std::size_t n = 0;
    for (auto& e : events_) n += e.name == name;
    return n;
  }
  void clear_events() {
    std::lock_guard l(mutex_);
    events_.clear();
  }

  std::shared_ptr<publisher::legacy_rtsp::StreamingState> streaming =
      std::make_shared<publisher::legacy_rtsp::StreamingState>();

 protected:
  std::any* find_state(std::type_index type) override {
    return type == std::type_index(typeid(publisher::legacy_rtsp::StreamingState)) ? &state_ : nullptr;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<std::string> args_;
  std::any state_;
};

}  // namespace rtsp_test
