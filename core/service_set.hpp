#pragma once
// The application's services in their start order. Quit stops them in the
// reverse order, all within one deadline, and waits until nothing any of
// them started is still running.
#include "core/host.hpp"
#include "host/service.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core {

using host::Service;

// Well inside the grace a termination request gives the whole exit.
inline constexpr std::chrono::seconds kStopDeadline{5};

class ServiceSet {
 public:
  void add(std::shared_ptr<Service> service) { services_.push_back(std::move(service)); }
  const std::vector<std::shared_ptr<Service>>& services() const { return services_; }

  // In order, on the calling thread; once: a later call, or one after
  // stop_all, does nothing. True when this call started them.
  bool start_all(Host& app);
  // Neither started nor stopped yet.
  bool pending() {
    std::lock_guard lock(phase_mutex_);
    return phase_ == Phase::Idle;
  }
  // Runs `fn` only while pending, under the lock the stop takes: a caller on
  // another thread cannot reach the application once its quit has begun.
  template <class F>
  void if_pending(F&& fn) {
    std::lock_guard lock(phase_mutex_);
    if (phase_ == Phase::Idle) fn();
  }
  // Last first: the service's stop on the runtime, then its remaining tasks
  // cancelled and waited for, each within what is left of `limit` (and at
  // least half a second each, so that one stop that hangs does not leave
  // the services after it unstopped). Blocks
  // the calling thread, which must not be one the runtime needs. Returns the
  // names of the services that had not ended by the deadline (logged too).
  std::vector<std::string> stop_all(Host& app, std::chrono::steady_clock::duration limit);

 private:
  std::vector<std::shared_ptr<Service>> services_;
  std::mutex phase_mutex_;
  enum class Phase { Idle, Started, Stopped } phase_ = Phase::Idle;
};

struct States;

// The mirroring programs, the two WebDAV servers, the advertised service, the
// phone receiver, then the work the pages start: native WebRTC, the signalling
// relay, conversions,
// WebDAV transfers, the feedback upload, the TV console (screen recording,
// preview clean-up) and the frame tick.
// A subsystem that spawns work of its own shares its group with its service.
std::shared_ptr<ServiceSet> make_service_set(const States& states);

}  // namespace core
