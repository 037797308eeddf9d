#pragma once
// What a server needs of the mDNS responder to publish one DNS-SD service:
// create a responder of its own, register one record on it, shut it down.
// The WebDAV servers build on this; the responder itself plugs in through
// set_registrar. Until one is installed, a logging stand-in accepts every
// record and sends nothing.
#include "common/log.hpp"
#include "discovery/mdns_records.hpp"

#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace discovery::mdns {


// One responder carries the records registered on it until shutdown; the
// shutdown request does not wait for goodbyes to go out.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual std::expected<void, std::string> register_service(const ServiceRecord& record) = 0;
  // Goodbye for one record by its full name ("<instance>.<type>"); the future
  // is ready once the goodbye has gone out.
  virtual std::expected<std::shared_future<void>, std::string> unregister_service(const std::string& full_name) {
    return std::unexpected("cannot unregister " + full_name + " on this responder");
  }
  virtual void shutdown() = 0;
};

class Registrar {
 public:
  virtual ~Registrar() = default;
  virtual std::expected<std::unique_ptr<Responder>, std::string> create_responder() = 0;
};

namespace detail {

class LoggingResponder final : public Responder {
 public:
  std::expected<void, std::string> register_service(const ServiceRecord& r) override {
    name_ = r.instance_name + "." + r.service_type;
    common::logging::debug("quorvane_desktop::mdns",
                           "[mdns] no responder installed; not publishing " + name_ + " port " + std::to_string(r.port));
    return {};
  }
  std::expected<std::shared_future<void>, std::string> unregister_service(const std::string&) override {
    std::promise<void> done;
    done.set_value();
    return done.get_future().share();
  }
  void shutdown() override {}

 private:
  std::string name_;
};

class LoggingRegistrar final : public Registrar {
 public:
  std::expected<std::unique_ptr<Responder>, std::string> create_responder() override {
    return std::make_unique<LoggingResponder>();
  }
};

struct Slot {
  std::mutex m;
  std::shared_ptr<Registrar> registrar = std::make_shared<LoggingRegistrar>();
};
inline Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace detail

// The registrar that new responders come from (the logging stand-in by default).
inline std::shared_ptr<Registrar> registrar() {
  auto& s = detail::slot();
  std::lock_guard lock(s.m);
  return s.registrar;
}
// nullptr restores the stand-in.
inline void set_registrar(std::shared_ptr<Registrar> r) {
  auto& s = detail::slot();
  std::lock_guard lock(s.m);
  s.registrar = r ? std::move(r) : std::make_shared<detail::LoggingRegistrar>();
}

}  // namespace discovery::mdns
