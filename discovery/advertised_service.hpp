#pragma once
// The advertised service: an mDNS record of "_vumbra._udp.local." that points
// at a small HTTP server answering GET "/manifest" with what this desktop is
// and offers right now. The pure pieces (names, manifest, throttles, address
// choice) are declared first so they can be tested alone; the service itself
// runs on a state object and a few hooks, so tests drive it without the
// application.
#include "common/async_signals.hpp"
#include "common/task_group.hpp"
#include "discovery/adapters.hpp"
#include "discovery/mdns_registrar.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaly_service {

using boost::asio::awaitable;

inline constexpr std::string_view kTarget = "quorvane_desktop::tessaly_service";
inline constexpr std::string_view kServiceType = "_vumbra._udp.local.";
inline constexpr std::uint64_t kManifestLogWindowMs = 5'000;
inline constexpr std::uint64_t kRefreshGuardMs = 15'000;

// ---- names ------------------------------------------------------------------------------

// The system host name as read (nothing: unreadable), decoded lossily; "PC" when unreadable.
std::string local_host_name(const std::optional<std::string>& raw);
// gethostname.
std::optional<std::string> system_host_name();
std::string local_host_name();

// Lower-case ASCII letters and digits, single "-" between runs of anything
// else, no "-" at either end; "pc" when nothing is left.
std::string sanitize_label(std::string_view name);

// ---- manifest ---------------------------------------------------------------------------

// What the manifest reads of the phone receiver, the media share and the
// file-transfer server; nothing means the state could not be read.
struct CastStatus {
  bool running = false;
  std::optional<std::string> bind_ip;
  std::optional<std::uint16_t> signaling_port;
};
struct MediaStatus {
  bool running = false;
  std::optional<std::uint16_t> port;  // of the current configuration
};
struct ManifestSources {
  std::function<std::optional<CastStatus>()> cast;
  std::function<std::optional<MediaStatus>()> media;
  std::function<std::optional<std::uint16_t>()> file_transfer;  // port of the running server
};

nlohmann::json cast_capability(const std::optional<CastStatus>& status);
nlohmann::json media_capability(const std::optional<MediaStatus>& status);
nlohmann::json file_transfer_capability(const std::optional<std::uint16_t>& port);
// Keys in byte order at every level, for a compact dump.
nlohmann::json manifest_document(const std::string& host_name, std::string_view version,
                                 const ManifestSources& sources);

// The request-log throttle: true when a request at `now_ms` is logged (and
// the stamp moves to it). Racy by design; two requests at once may both log.
bool manifest_log_due(std::atomic<std::uint64_t>& last_ms, std::uint64_t now_ms);
// "[TessalyService] GET /manifest from <ip> cast.available=<b> cast=<json>".
std::string manifest_log_line(std::string_view peer_ip, const nlohmann::json& cast);

// ---- the record ---------------------------------------------------------------------------

// An unforced refresh at `now_ms` is skipped this close to the last successful one.
bool refresh_too_soon(std::uint64_t now_ms, std::uint64_t last_ms);

// Connected adapters with an IPv4 address outside 127/8, once each; else the
// primary address; else "127.0.0.1".
// The primary address is looked up only when no adapter gives one.
std::vector<std::string> advertised_addresses(
    const std::expected<std::vector<discovery::NetworkAdapter>, std::string>& adapters,
    const std::function<std::optional<std::string>()>& primary);

// BUILD_CHANNEL from the environment, trimmed; "official" when it gives nothing.
std::string build_channel();

// The record for a label; fails when a name cannot go on the wire.
std::expected<discovery::mdns::ServiceRecord, std::string> build_service_record(
    const std::string& label, const std::vector<std::string>& addresses, std::uint16_t port,
    const std::string& channel);

// ---- the service ------------------------------------------------------------------------

// What the service reads of the system; tests replace parts of it.
struct Hooks {
  std::function<std::uint64_t()> now_ms;  // wall clock, ms since the epoch (0 before it)
  std::function<std::optional<std::string>()> host_name;
  std::function<std::expected<std::vector<discovery::NetworkAdapter>, std::string>()> adapters;
  std::function<std::optional<std::string>()> primary_address;
  std::function<std::shared_ptr<discovery::mdns::Registrar>()> registrar;
  std::string bind_address = "0.0.0.0";
  std::string version;
  std::chrono::milliseconds reannounce_period{60'000};
  std::chrono::milliseconds refresh_pause{1'200};
  std::chrono::milliseconds goodbye_wait{600};
  std::chrono::milliseconds flush_pause{200};
};
// The system's values and the installed registrar.
Hooks system_hooks();

// Every field has its own lock; where two are held, daemon before service_info.
struct TessalyServiceState {
  std::mutex http_shutdown_mutex;
  std::optional<common::StopSender> http_shutdown;  // present: the service runs
  std::uint64_t stop_generation = 0;                 // under http_shutdown_mutex; raised by every stop
  std::mutex http_port_mutex;
  std::optional<std::uint16_t> http_port;
  std::mutex daemon_mutex;
  std::shared_ptr<discovery::mdns::Responder> daemon;
  std::mutex service_info_mutex;
  std::optional<discovery::mdns::ServiceRecord> service_info;
  common::AsyncLock refresh_lock;     // serialises refreshes and flushes
  std::uint64_t last_refresh_ms = 0;  // under refresh_lock
  std::atomic<bool> warm_announce_started{false};
  std::atomic<std::uint64_t> manifest_log_last_ms{0};
  // The manifest server's acceptor and connections and the re-announce loop;
  // shared with the service that ends and waits for them at quit.
  std::shared_ptr<common::TaskGroup> tasks = std::make_shared<common::TaskGroup>();

  Hooks hooks = system_hooks();
};

// The operations on a state; `ex` is the runtime the tasks run on.
awaitable<std::expected<void, std::string>> start_service(std::shared_ptr<TessalyServiceState> s,
                                                         boost::asio::any_io_executor ex, ManifestSources sources);
awaitable<std::expected<void, std::string>> register_mdns(TessalyServiceState& s, std::uint16_t port);
awaitable<void> refresh_network(TessalyServiceState& s, bool force);
// Into the state's group, once while it runs.
void spawn_warm_announce(std::shared_ptr<TessalyServiceState> s, boost::asio::any_io_executor ex);
awaitable<void> flush_and_reannounce(TessalyServiceState& s);
// The record's goodbyes, and the state forgets it.
void withdraw_record(TessalyServiceState& s);
void stop_service(TessalyServiceState& s);

}  // namespace tessaly_service
