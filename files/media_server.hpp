#pragma once
// The media-share server and the file-transfer server: their managed states
// and lifecycles, the two settings files in ~/.quorvane, and the commands
// the interface calls. Each server's starts and stops run one at a time
// under its lifecycle lock; every other field has a lock of its own and no
// code holds two of them at once.
#include "common/outcome.hpp"
#include "host/host.hpp"
#include "discovery/mdns_registrar.hpp"
#include "files/address_watch.hpp"
#include "files/http_server.hpp"
#include "files/incoming_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace files {

using boost::asio::awaitable;
using common::Outcome;

// ---- settings of the media-share server -------------------------------------------------

struct MediaStats {
  std::uint64_t videos = 0;
  std::uint64_t music = 0;
  std::uint64_t images = 0;
  std::uint64_t documents = 0;
  std::string total_size = "未扫描";
  bool operator==(const MediaStats&) const = default;
};

struct MediaServerConfig {
  std::string path;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  MediaStats stats;
  bool auto_start = false;
  bool operator==(const MediaServerConfig&) const = default;
};

nlohmann::ordered_json to_json(const MediaStats& s);
// The password as held in memory (the command's answer); the file never has it.
nlohmann::ordered_json to_json(const MediaServerConfig& c);
// The reading rules of the settings file: an object or an array of the six
// values, strict types and no duplicate keys.
std::expected<MediaServerConfig, std::string> parse_media_server_config(std::string_view text);

// Where the share password lives: one item in the desktop's secret service.
// The application installs it at start-up; without one every call fails, so
// a password is never written anywhere else.
struct CredentialStore {
  virtual ~CredentialStore() = default;
  virtual std::expected<std::optional<std::string>, std::string> get() = 0;
  virtual std::expected<void, std::string> set(const std::string& password) = 0;
  virtual std::expected<void, std::string> remove() = 0;
};
inline constexpr std::string_view kCredentialService = "tv.brellin.tessaly.cast.pc.media-server";
inline constexpr std::string_view kCredentialAccount = "share-password";
void set_credential_store(std::shared_ptr<CredentialStore> store);

// "$HOME/.quorvane/media_server.json" ("." without a usable HOME).
std::filesystem::path get_config_path();
std::expected<void, std::string> save_config_to_disk(const MediaServerConfig& config);
std::optional<MediaServerConfig> load_config_from_disk();
// The statistics are a placeholder: the folder is not looked at.
MediaStats folder_statistics(const std::string& path);

// ---- lifecycle lock ---------------------------------------------------------------------

using common::AsyncLock;

// Set once; waiters resume when it is (at once when it was already).
class DoneSignal {
 public:
  void set();
  awaitable<void> wait();
  // As wait(), giving up after `limit`: false then.
  awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

 private:
  awaitable<bool> wait_on_strand(std::chrono::steady_clock::duration limit);
  std::mutex m_;
  bool done_ = false;
  std::uint64_t last_waiter_ = 0;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
};

// ---- media-share server -----------------------------------------------------------------

// The tray icon and items the media server updates as it starts and stops.
struct TrayContext {
  std::shared_ptr<host::TrayIconHandle> tray;
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> grey_rgba;
  int grey_width = 0, grey_height = 0;
  std::shared_ptr<host::MenuItemHandle> toggle_media;     // "tray_toggle_media"
  std::shared_ptr<host::MenuItemHandle> tidelink_status;  // "tray_tidelink_status"
  std::shared_ptr<host::MenuItemHandle> media_addr_label; // "tray_media_addr_label"
  std::shared_ptr<host::MenuItemHandle> media_addr_value; // "tray_media_addr_value"
  std::shared_ptr<host::MenuItemHandle> settings;         // "tray_settings"
  std::shared_ptr<host::MenuItemHandle> open_folder;      // "tray_open_folder"
  std::shared_ptr<host::MenuItemHandle> autostart;        // "tray_autostart"
  std::shared_ptr<host::MenuItemHandle> mirror;           // "tray_mirror"
  // The status event goes out through it, and the tray changes run on its
  // main thread (posted, never waited for under the tray lock).
  host::Host* host = nullptr;
};

struct MediaServerState {
  std::mutex http_mutex;
  std::optional<StopSender> http_shutdown;  // present: the server runs
  std::mutex udp_mutex;
  std::optional<StopSender> udp_shutdown;
  std::mutex tray_mutex;
  std::optional<TrayContext> tray_context;
  std::mutex mdns_mutex;
  std::unique_ptr<discovery::mdns::Responder> mdns_daemon;
  std::optional<discovery::mdns::ServiceRecord> mdns_record;  // as published, under mdns_mutex
  std::mutex watch_mutex;
  std::shared_ptr<AddressWatch> address_watch;  // while the server runs
  std::mutex config_mutex;
  std::optional<MediaServerConfig> config;  // the current configuration
  std::mutex task_mutex;
  std::shared_ptr<DoneSignal> http_task;  // while the server runs: set once its sessions have ended
  std::shared_ptr<DoneSignal> udp_task;
  AsyncLock lifecycle;

  bool is_running();
  void set_tray_context(TrayContext context);
  void set_tray_receiver_status(const std::string& text);
  awaitable<std::expected<MediaStats, std::string>> start(host::Host& app, std::string path, std::uint16_t port,
                                                          std::optional<std::string> username,
                                                          std::optional<std::string> password);
  awaitable<std::expected<void, std::string>> stop();
  // The stop at quit: the saved configuration keeps its auto_start for the
  // next launch and the tray is left alone; waits (within the stop's limit)
  // until the server's sessions have ended.
  awaitable<void> shutdown();
  // Publishes the host's current address when it differs from the published one.
  void follow_address(boost::asio::io_context& io);
};

// ---- file-transfer server ---------------------------------------------------------------

struct TransferServerStatus {
  std::string path;
  std::uint16_t port = 0;
  std::string ip;
  std::string serviceRole = "file_transfer";
  bool operator==(const TransferServerStatus&) const = default;
};
nlohmann::ordered_json to_json(const TransferServerStatus& s);

struct TransferServerState {
  std::mutex http_mutex;
  std::optional<StopSender> http_shutdown;
  std::mutex udp_mutex;
  std::optional<StopSender> udp_shutdown;
  std::mutex status_mutex;
  std::optional<TransferServerStatus> status_record;
  std::mutex mdns_mutex;
  std::unique_ptr<discovery::mdns::Responder> mdns_daemon;
  std::optional<discovery::mdns::ServiceRecord> mdns_record;  // as published, under mdns_mutex
  std::mutex watch_mutex;
  std::shared_ptr<AddressWatch> address_watch;  // while the server runs
  std::mutex task_mutex;
  std::shared_ptr<DoneSignal> http_task;
  std::shared_ptr<DoneSignal> udp_task;
  AsyncLock lifecycle;

  awaitable<std::expected<TransferServerStatus, std::string>> ensure_started(host::Host& app);
  awaitable<std::expected<void, std::string>> stop();
  std::optional<TransferServerStatus> status();
  // Publishes (and reports) the host's current address when it differs from the published one.
  void follow_address(boost::asio::io_context& io);
};

std::expected<std::filesystem::path, std::string> ensure_transfer_server_root(const AppHandle& app);

// ---- receive switch ---------------------------------------------------------------------

struct TransferReceiveConfig {
  bool enabled = true;
};
std::filesystem::path get_transfer_receive_config_path();
bool load_transfer_receive_enabled_from_disk();
std::expected<void, std::string> save_transfer_receive_config_to_disk(const TransferReceiveConfig& config);
std::expected<void, std::string> remove_path_if_exists(const std::filesystem::path& path);

// ---- the application as the servers see it ---------------------------------------------

// The data folders from the shell's path resolver and the events of the host,
// ordered payloads kept in their order.
AppHandle app_handle(host::Host& host);
// At start: the temporaries a crashed run left in the folders we write
// (records, settings, downloads) whose writer is gone. Returns how many.
std::size_t remove_dead_temporaries_at_start();
std::expected<std::filesystem::path, std::string> app_local_data_dir();

// Both servers listen on all IPv4 interfaces; tests outside the lab move
// them to loopback.
void set_listen_address(std::string address);
std::string listen_address();

// ---- commands ---------------------------------------------------------------------------

awaitable<Outcome> start_media_server(host::Host& app, MediaServerState& state, std::string path, std::uint16_t port,
                                      std::optional<std::string> username, std::optional<std::string> password);
awaitable<Outcome> stop_media_server(MediaServerState& state);
awaitable<Outcome> check_media_server_status(MediaServerState& state);
awaitable<Outcome> scan_media_folder(std::string path);

awaitable<Outcome> ensure_transfer_server_started(host::Host& app, TransferServerState& state);
awaitable<Outcome> check_transfer_server_status(TransferServerState& state);
awaitable<Outcome> stop_transfer_server(TransferServerState& state);
Outcome get_transfer_receive_enabled();
awaitable<Outcome> set_transfer_receive_enabled(host::Host& app, TransferServerState& state, bool enabled);
awaitable<Outcome> clear_file_transfer_local_data(host::Host& app, TransferServerState& state);

awaitable<Outcome> load_incoming_file_transfer_records(host::Host& app);
awaitable<Outcome> remove_incoming_file_transfer_record(host::Host& app, std::string record_id);

}  // namespace files
