#pragma once
// The phone receiver's one shared record and the status it publishes.
// Light on purpose: the shell core and the advertised service include it.
#include "common/async_signals.hpp"
#include "common/task.hpp"
#include "common/task_group.hpp"
#include "discovery/adapters.hpp"
#include "receiver/limits.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace receiver::media {
class ReceiverMediaBackend;
}
namespace receiver::tcp_server {
struct ControlChannelState;
struct ConnectionTasks;
}  // namespace receiver::tcp_server

namespace receiver::commands {

// The user's mute choice for the phone's audio, re-applied to every backend.
inline std::atomic<bool> RECEIVER_USER_MUTED{false};

struct ReceiverStatus {
  std::string phase = "stopped";  // "stopped", "starting", "listening", "connected", "failed"
  std::string label = "未启动";
  std::optional<std::string> bind_ip;
  std::optional<std::uint16_t> signaling_port;
  std::optional<std::string> ssid;
  bool connected = false;
  std::optional<std::string> error;
  bool operator==(const ReceiverStatus&) const = default;
};
// All seven keys, in this order: phase, label, bindIp, signalingPort, ssid, connected, error.
nlohmann::ordered_json to_json(const ReceiverStatus& status);

// What the service reads of the system; tests replace parts of it.
struct ReceiverHooks {
  // Blocking; run on the blocking pool.
  std::function<std::expected<std::vector<discovery::NetworkAdapter>, std::string>()> adapters;
  std::function<std::expected<std::shared_ptr<media::ReceiverMediaBackend>, std::string>()> create_backend;
  std::vector<std::uint16_t> signaling_ports{27181, 27180};
  std::uint16_t video_base_port = 27183;
  std::uint16_t audio_base_port = 27184;
  std::uint16_t control_base_port = 27185;
  tcp_server::Limits limits;
  std::function<std::string()> new_session_id;  // empty: random ids
  std::chrono::milliseconds watchdog_period{3000};  // between the watchdog's reads
};
ReceiverHooks system_hooks();

struct ReceiverState {
  ReceiverState();
  ~ReceiverState();
  ReceiverState(const ReceiverState&) = delete;
  ReceiverState& operator=(const ReceiverState&) = delete;

  std::mutex mutex;  // short sections only; never held across a wait
  bool running = false;  // true while the listeners are up
  bool playback_started = false;
  ReceiverStatus status;
  std::vector<common::TaskHandle> service_tasks;
  std::shared_ptr<tcp_server::ConnectionTasks> connection_tasks;
  const std::shared_ptr<tcp_server::ControlChannelState> control;
  std::shared_ptr<media::ReceiverMediaBackend> media_backend;
  // The last stopped backend's stop, still running on the blocking pool; the
  // next start waits for it before it creates a new backend.
  std::shared_future<void> backend_stopped;
  // Set by quit: no start brings the service up after it.
  bool closed = false;
  // What the receiver's service runs (its start, the watchdog, a window's
  // restart), shared with that service so that quit ends and waits for it.
  const std::shared_ptr<common::TaskGroup> tasks = std::make_shared<common::TaskGroup>();

  // One start or stop at a time: overlapping starts give one service, and a
  // stop that comes during a start stops what that start brought up.
  common::AsyncLock lifecycle;
  ReceiverHooks hooks = system_hooks();
};
using ReceiverHandle = std::shared_ptr<ReceiverState>;

}  // namespace receiver::commands
