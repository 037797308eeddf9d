#pragma once
// Our mDNS/DNS-SD responder and browser (IPv4, port 5353, 224.0.0.251).
// The process runs one: one thread, one socket answering for every record
// registered on it (records are registered and withdrawn by name). The
// socket shares the port with a system daemon through SO_REUSEADDR and
// SO_REUSEPORT. Queries from outside this host's links are not answered.
// Asio stays inside the .cpp.
#include "discovery/mdns_registrar.hpp"
#include "discovery/mdns_wire.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace discovery::mdns {

// A service the browser resolved (SRV, TXT and at least the SRV target's name).
struct ResolvedService {
  std::string full_name;  // instance + "." + service type, with the final dot
  std::string host_name;  // SRV target, with the final dot
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
  std::map<std::string, std::string> txt;
};

struct ResponderOptions {
  std::uint16_t port = 5353;  // tests use a private port on loopback-free labs
  std::string group = "224.0.0.251";
  // Interface address to join and send on; empty lets the system choose.
  std::string interface_address;
};

class MdnsResponder final : public Responder {
 public:
  static std::expected<std::shared_ptr<MdnsResponder>, std::string> start(ResponderOptions options = {});
  ~MdnsResponder() override;

  std::expected<void, std::string> register_service(const ServiceRecord& record) override;
  // Goodbye for one record; the future is ready once the goodbye has gone out.
  std::expected<std::shared_future<void>, std::string> unregister_service(const std::string& full_name) override;
  // Goodbyes for every record, then the thread ends; waited for unless
  // called on the responder's own thread.
  void shutdown() override;

  // The same on behalf of one owner (a server's handle; 0 is nobody): a
  // name is unregistered only by the owner that registered it last.
  std::expected<void, std::string> register_owned(const ServiceRecord& record, std::uint64_t owner);
  std::expected<std::shared_future<void>, std::string> unregister_owned(const std::string& full_name,
                                                                        std::uint64_t owner);
  // Goodbyes for the records `owner` still holds.
  void withdraw_owner(std::uint64_t owner);

  // The record as published under the name it was registered by, once its
  // probes are through (renamed when another host holds its first choice);
  // absent while it is probed or when it is not registered.
  std::optional<ServiceRecord> published(const std::string& full_name) const;
  // The host names of every record registered, as published now.
  std::vector<std::string> host_names() const;

  // Sees every decoded query before it is answered (on the responder's thread).
  void set_query_hook(std::function<void(const wire::Message&)> hook);

  // Browses a service type for `duration`; `on_resolved` is called on the
  // responder's thread once per newly resolved service. Returns all resolved.
  std::vector<ResolvedService> browse(const std::string& service_type, std::chrono::milliseconds duration,
                                      std::function<void(const ResolvedService&)> on_resolved = {});

  struct Impl;

 private:
  explicit MdnsResponder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
  bool stopped_ = false;  // under the Impl's mutex
};

// Adapts MdnsResponder to the registrar interface that the servers use:
// every responder it creates is a handle on one MdnsResponder, started on
// first use and kept while the registrar lives.
class MdnsRegistrar final : public Registrar {
 public:
  explicit MdnsRegistrar(ResponderOptions options = {}) : options_(std::move(options)) {}
  ~MdnsRegistrar() override;
  std::expected<std::unique_ptr<Responder>, std::string> create_responder() override;
  std::expected<std::shared_ptr<MdnsResponder>, std::string> responder();

 private:
  ResponderOptions options_;
  std::mutex m_;
  std::shared_ptr<MdnsResponder> responder_;
};

// The responder of the registrar that started one (so a browse shares its
// socket), else a new one on the default options.
std::expected<std::shared_ptr<MdnsResponder>, std::string> process_responder();

}  // namespace discovery::mdns
