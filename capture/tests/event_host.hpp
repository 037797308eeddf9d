#pragma once
// An application handle with only what the bridge uses: the "ffmpeg-log"
// lines it emits, recorded.
#include "host/host.hpp"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace capture::testing {

// Records what the bridge emits.
class EventHost : public host::Host {
 public:
  void emit(const std::string& event, const host::Json& payload) override {
    std::lock_guard l(m_);
    if (event == "ffmpeg-log") lines_.push_back(payload.get<std::string>());
  }
  void emit_to(const std::string&, const std::string& e, const host::Json& p) override { emit(e, p); }
  void run_on_main(std::function<void()> fn) override { fn(); }
  boost::asio::any_io_executor executor() override { throw std::logic_error("no runtime here"); }
  host::WindowSystem& windows() override { throw std::logic_error("no windows here"); }
  host::MenuSystem& menus() override { throw std::logic_error("no menus here"); }
  host::LaunchAtLogin& launch_at_login() override { throw std::logic_error("no login items here"); }
  std::expected<void, std::string> spawn_detached(const std::vector<std::string>&) override {
    return std::unexpected(std::string("not here"));
  }
  void exit(int) override {}
  const std::vector<std::string>& args() const override { return args_; }
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  bool saw(std::string_view part) {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 protected:
  std::any* find_state(std::type_index) override { return nullptr; }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
  std::vector<std::string> args_;
};

}  // namespace capture::testing
