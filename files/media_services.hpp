#pragma once
// The media library and LAN file exchange as the shell core sees them: the
// managed states that start-up creates, the tray context, the saved media
// server configuration, and the commands, which answer "not available yet"
// until the subsystem lands.
#include "common/outcome.hpp"
#include "core/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace media_server {

using boost::asio::awaitable;
using common::Outcome;

struct MediaServerConfig {
  std::string path;
  std::uint16_t port = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool auto_start = false;
};

// The tray icon and items the media server updates as it starts and stops.
struct TrayContext {
  std::shared_ptr<core::TrayIconHandle> tray;
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0, icon_height = 0;
  std::vector<std::uint8_t> grey_rgba;
  int grey_width = 0, grey_height = 0;
  std::shared_ptr<core::MenuItemHandle> toggle_media;     // "tray_toggle_media"
  std::shared_ptr<core::MenuItemHandle> tidelink_status;  // "tray_tidelink_status"
  std::shared_ptr<core::MenuItemHandle> media_addr_label; // "tray_media_addr_label"
  std::shared_ptr<core::MenuItemHandle> media_addr_value; // "tray_media_addr_value"
  std::shared_ptr<core::MenuItemHandle> settings;         // "tray_settings"
  std::shared_ptr<core::MenuItemHandle> open_folder;      // "tray_open_folder"
  std::shared_ptr<core::MenuItemHandle> autostart;        // "tray_autostart"
  std::shared_ptr<core::MenuItemHandle> mirror;           // "tray_mirror"
};

struct MediaServerState {
  std::mutex config_mutex;
  std::optional<MediaServerConfig> config;  // the current configuration
  std::mutex tray_mutex;
  std::optional<TrayContext> tray;
  std::atomic<bool> running{false};

  void set_tray_context(TrayContext context);
  awaitable<Outcome> start(core::Host& app, std::string path, std::uint16_t port,
                           std::optional<std::string> username, std::optional<std::string> password);
  awaitable<Outcome> stop();
};

struct TransferServerState {
  std::mutex mutex;
};

// The saved media-server configuration; nothing when missing or invalid.
std::optional<MediaServerConfig> load_config_from_disk();

Outcome get_transfer_receive_enabled();
Outcome open_directory(const std::string& path);
Outcome open_video_file(const std::string& path);
Outcome show_in_folder(const std::string& path);
awaitable<Outcome> check_media_server_status(MediaServerState& state);
awaitable<Outcome> check_transfer_server_status(TransferServerState& state);
awaitable<Outcome> clear_file_transfer_local_data(core::Host& app, TransferServerState& state);
awaitable<Outcome> ensure_transfer_server_started(core::Host& app, TransferServerState& state);
awaitable<Outcome> load_incoming_file_transfer_records(core::Host& app);
awaitable<Outcome> remove_incoming_file_transfer_record(core::Host& app, std::string record_id);
awaitable<Outcome> scan_media_folder(std::string path);
awaitable<Outcome> set_transfer_receive_enabled(core::Host& app, TransferServerState& state, bool enabled);
awaitable<Outcome> start_media_server(core::Host& app, MediaServerState& state, std::string path, std::uint16_t port,
                                      std::optional<std::string> username, std::optional<std::string> password);
awaitable<Outcome> stop_media_server(MediaServerState& state);
awaitable<Outcome> stop_transfer_server(TransferServerState& state);

}  // namespace media_server

namespace webdav {

using boost::asio::awaitable;
using common::Outcome;

struct WebdavUploadState {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
};
struct WebdavDownloadState {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
};

Outcome cancel_webdav_download(WebdavDownloadState& state);
Outcome cancel_webdav_upload(WebdavUploadState& state);
awaitable<Outcome> download_webdav_remote_file(core::Host& app, WebdavDownloadState& state, std::string download_url,
                                               std::string save_path, std::optional<std::uint64_t> expected_size,
                                               std::optional<std::string> username,
                                               std::optional<std::string> password);
awaitable<Outcome> upload_webdav_local_file(core::Host& app, WebdavUploadState& state, std::string local_path,
                                            std::string upload_url, std::optional<std::string> username,
                                            std::optional<std::string> password,
                                            std::optional<std::map<std::string, std::string>> headers);

}  // namespace webdav

namespace transcode {

using boost::asio::awaitable;
using common::Outcome;

struct TranscodeState {
  std::mutex mutex;
};

Outcome cancel_transcode_task(TranscodeState& state, const std::string& id);
awaitable<Outcome> start_transcode_task(core::Host& app, TranscodeState& state, std::string id,
                                        nlohmann::json options);

}  // namespace transcode
