#pragma once
// What the back end needs of the running application, without Qt: events to
// the pages, the main thread, the async runtime, the managed states, the
// windows, the tray and launch at login. core/app_run.cpp implements it on the
// shell; tests use a fake. It lives below every subsystem, which is written
// against it.
#include "host/desktop.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace host {

using Json = nlohmann::json;


// The launch-at-login registration (an XDG autostart entry starting the
// program with "--autostart"). Supplied by the autostart plug-in.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // Events to every page / one page; any thread; failures are dropped.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  virtual void run_on_main(std::function<void()> fn) = 0;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual WindowSystem& windows() = 0;
  virtual MenuSystem& menus() = 0;
  virtual LaunchAtLogin& launch_at_login() = 0;
  // Starts a program by argv, detached; its failure to start is returned.
  virtual std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) = 0;
  // Ends the event loop with this code (delivers exit requested, then exit).
  virtual void exit(int code) = 0;
  virtual const std::vector<std::string>& args() const = 0;

  template <class T>
  T& state() {
    auto p = try_state<T>();
    if (!p) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return *p;
  }
  template <class T>
  std::shared_ptr<T> try_state() {
    auto* a = find_state(std::type_index(typeid(T)));
    if (!a) return nullptr;
    auto* p = std::any_cast<std::shared_ptr<T>>(a);
    return p ? *p : nullptr;
  }

 protected:
  virtual std::any* find_state(std::type_index type) = 0;
};

}  // namespace host
