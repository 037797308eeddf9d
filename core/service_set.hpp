#pragma once
// The application's services in their start order. Quit stops them in the
// reverse order, all within one deadline, and waits until nothing any of
// them started is still running.
#include "core/host.hpp"
#include "host/service.hpp"

#include <chrono>
#include <memory>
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

  // In order, on the calling thread.
  void start_all(Host& app);
  // Last first: the service's stop on the runtime, then its remaining tasks
  // cancelled and waited for, each within what is left of `limit` (and at
  // least half a second each, so that one stop that hangs does not leave
  // the services after it unstopped). Blocks
  // the calling thread, which must not be one the runtime needs. Returns the
  // names of the services that had not ended by the deadline (logged too).
  std::vector<std::string> stop_all(Host& app, std::chrono::steady_clock::duration limit);

 private:
  std::vector<std::shared_ptr<Service>> services_;
};

struct States;

// The mirroring programs, the two WebDAV servers, the advertised service, the
// phone receiver, then the work the pages start: native WebRTC, conversions,
// WebDAV transfers, the feedback upload, screen recording and the frame tick.
// A subsystem that spawns work of its own shares its group with its service.
std::shared_ptr<ServiceSet> make_service_set(const States& states);

}  // namespace core
