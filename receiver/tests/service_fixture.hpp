#pragma once
// The receiver service on a fake host, bound to a chosen address with the
// recording backend, and the fake phone as a child process.
#include "common/json_text.hpp"
#include "core/tests/fake_host.hpp"
#include "receiver/commands.hpp"
#include "receiver/services.hpp"
#include "receiver/tests/log_capture.hpp"
#include "receiver/tests/recording_backend.hpp"
#include "tests/support/peer_process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <deque>
#include <functional>
#include <thread>

namespace receiver::testing {

namespace asio = boost::asio;

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline discovery::NetworkAdapter adapter(const std::string& name, const std::string& type, const std::string& ip) {
  discovery::NetworkAdapter a;
  a.id = a.name = name;
  a.type = type;
  a.ip = ip;
  return a;
}

class ServiceFixture : public ::testing::Test {
 public:
  // Binds the receiver to `ip` as the Wi-Fi adapter "wlan0" of network "LabNet".
  void use_address(const std::string& ip) {
    bind_ip = ip;
    auto& h = rx->hooks;
    h.adapters = [ip] {
      auto eth = adapter("Ethernet", "ethernet", "10.9.9.9");
      auto wifi = adapter("Wi-Fi", "wifi", ip);
      wifi.wifi_ssid = "LabNet";
      return std::expected<std::vector<discovery::NetworkAdapter>, std::string>(
          std::vector<discovery::NetworkAdapter>{eth, wifi});
    };
    h.create_backend = [this]() -> std::expected<media::BackendHandle, std::string> {
      backend = std::make_shared<RecordingBackend>();
      return backend;
    };
  }
  void SetUp() override {
    use_address("127.0.0.1");
    // Ports of the system's choosing: tests on this host must not meet each other.
    rx->hooks.signaling_ports = {0};
    rx->hooks.video_base_port = rx->hooks.audio_base_port = rx->hooks.control_base_port = 0;
    commands::set_window_opener([this](host::Host&, bool force) -> std::expected<void, std::string> {
      std::lock_guard l(opens_mutex);
      opens.push_back(force);
      return {};
    });
  }
  void TearDown() override {
    run(commands::stop_receiver_with_state(host, rx));
    // The backend stops on a thread of its own and logs when done; the log
    // capture must outlive that line.
    std::shared_future<void> stopped;
    {
      std::lock_guard l(rx->mutex);
      stopped = rx->backend_stopped;
    }
    if (stopped.valid()) stopped.wait();
    commands::set_window_opener({});
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(host.executor(), std::move(task), asio::use_future).get();
  }
  std::expected<void, std::string> start() { return run(commands::start_receiver_with_state(host, rx)); }
  commands::ReceiverStatus status() {
    std::lock_guard l(rx->mutex);
    return rx->status;
  }
  std::vector<nlohmann::json> status_events() {
    std::vector<nlohmann::json> out;
    for (auto& e : host.events())
      if (e.name == "tidelink-receiver-status") out.push_back(common::plain_json(e.payload));
    return out;
  }
  // The payloads as the page receives them, keys in their written order.
  std::vector<std::string> status_event_texts() {
    std::vector<std::string> out;
    for (auto& e : host.events())
      if (e.name == "tidelink-receiver-status")
        out.push_back(common::is_json_text(e.payload) ? common::json_text_of(e.payload) : e.payload.dump());
    return out;
  }
  std::uint16_t signaling_port() { return status().signaling_port.value_or(0); }
  std::size_t window_opens() {
    std::lock_guard l(opens_mutex);
    return opens.size();
  }

  core::fakes::FakeHost host{2};
  commands::ReceiverHandle rx = host.states.receiver;
  std::shared_ptr<RecordingBackend> backend;
  std::string bind_ip;
  std::string mac = "00:00:00:00:00:00";  // what the negotiation reply names
  std::mutex opens_mutex;
  std::vector<bool> opens;
  LogCapture log;
};

// The fake phone; `on_peer` runs it on the lab's peer host. Lines it prints
// between commands (frames read, datagrams) wait in `pending` until asked for.
class Phone {
 public:
  explicit Phone(bool on_peer)
      : p_(std::vector<std::string>{"/usr/bin/python3", env("QV_SOURCE_DIR") + "/receiver/tests/fake_phone.py"},
           on_peer) {
    EXPECT_EQ(p_.line(), "READY");
  }
  // Runs a command; its lines up to "OK"/"ERR" (included).
  std::vector<std::string> run(const std::string& line) {
    p_.write(line + "\n");
    std::vector<std::string> out;
    const auto name = line.substr(0, line.find(' '));
    for (;;) {
      auto l = p_.line(std::chrono::seconds(20));
      if (!l) {
        out.push_back("<timeout>");
        return out;
      }
      out.push_back(*l);
      pending_.push_back(*l);
      if (*l == "OK " + name || l->starts_with("ERR " + name)) return out;
    }
  }
  // The oldest unread line starting with `prefix` (read on for up to 10 s).
  std::string next(const std::string& prefix) {
    for (;;) {
      for (auto it = pending_.begin(); it != pending_.end(); ++it)
        if (it->starts_with(prefix)) {
          auto l = *it;
          pending_.erase(pending_.begin(), it + 1);
          return l;
        }
      auto l = p_.line(std::chrono::seconds(10));
      if (!l) return "<none>";
      pending_.push_back(*l);
    }
  }

 private:
  test_support::PeerProcess p_;
  std::deque<std::string> pending_;
};

inline bool has_line(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto& l : lines)
    if (l.starts_with(prefix)) return true;
  return false;
}
inline std::string line_with(const std::vector<std::string>& lines, const std::string& prefix) {
  for (auto& l : lines)
    if (l.starts_with(prefix)) return l;
  return {};
}

}  // namespace receiver::testing
