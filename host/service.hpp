#pragma once
// A subsystem's long-lived work in one shape: start() brings it up with the
// application, stop() ends what it runs (servers, children, loops), and
// tasks() holds what it started and left running, so that the core can end
// and wait for them at quit. The core starts services in the order it holds
// them and stops them in the reverse order (core/service_set.hpp).
#include "common/task_group.hpp"
#include "host/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

namespace host {

class Service {
 public:
  Service() = default;
  // A subsystem that spawns work of its own (a conversion, a loop) does so
  // into this group, which its state holds too: quit then ends and waits for
  // that work as for the service's own.
  explicit Service(std::shared_ptr<common::TaskGroup> tasks) : tasks_(std::move(tasks)) {}
  virtual ~Service() = default;
  virtual std::string_view name() const = 0;
  // On the main thread at start-up: spawns its work into tasks() and returns.
  virtual void start(Host&) {}
  // On a runtime thread at quit. Its tasks are cancelled once it returns.
  virtual boost::asio::awaitable<void> stop(Host& app) = 0;
  common::TaskGroup& tasks() { return *tasks_; }

 private:
  std::shared_ptr<common::TaskGroup> tasks_ = std::make_shared<common::TaskGroup>();
};

}  // namespace host
