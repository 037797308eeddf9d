#include "files/media_services.hpp"

namespace media_server {

using common::not_available;

void MediaServerState::set_tray_context(TrayContext context) {
  std::lock_guard lock(tray_mutex);
  tray = std::move(context);
}
awaitable<Outcome> MediaServerState::start(core::Host&, std::string, std::uint16_t, std::optional<std::string>,
                                           std::optional<std::string>) {
  co_return not_available("the media server");
}
awaitable<Outcome> MediaServerState::stop() { co_return nullptr; }

std::optional<MediaServerConfig> load_config_from_disk() { return std::nullopt; }

Outcome get_transfer_receive_enabled() { return not_available("get_transfer_receive_enabled"); }
Outcome open_directory(const std::string&) { return not_available("open_directory"); }
Outcome open_video_file(const std::string&) { return not_available("open_video_file"); }
Outcome show_in_folder(const std::string&) { return not_available("show_in_folder"); }
awaitable<Outcome> check_media_server_status(MediaServerState&) {
  co_return not_available("check_media_server_status");
}
awaitable<Outcome> check_transfer_server_status(TransferServerState&) {
  co_return not_available("check_transfer_server_status");
}
awaitable<Outcome> clear_file_transfer_local_data(core::Host&, TransferServerState&) {
  co_return not_available("clear_file_transfer_local_data");
}
awaitable<Outcome> ensure_transfer_server_started(core::Host&, TransferServerState&) {
  co_return not_available("ensure_transfer_server_started");
}
awaitable<Outcome> load_incoming_file_transfer_records(core::Host&) {
  co_return not_available("load_incoming_file_transfer_records");
}
awaitable<Outcome> remove_incoming_file_transfer_record(core::Host&, std::string) {
  co_return not_available("remove_incoming_file_transfer_record");
}
awaitable<Outcome> scan_media_folder(std::string) { co_return not_available("scan_media_folder"); }
awaitable<Outcome> set_transfer_receive_enabled(core::Host&, TransferServerState&, bool) {
  co_return not_available("set_transfer_receive_enabled");
}
awaitable<Outcome> start_media_server(core::Host&, MediaServerState&, std::string, std::uint16_t,
                                      std::optional<std::string>, std::optional<std::string>) {
  co_return not_available("start_media_server");
}
awaitable<Outcome> stop_media_server(MediaServerState&) { co_return not_available("stop_media_server"); }
awaitable<Outcome> stop_transfer_server(TransferServerState&) { co_return not_available("stop_transfer_server"); }

}  // namespace media_server

namespace webdav {

using common::not_available;

Outcome cancel_webdav_download(WebdavDownloadState&) { return not_available("cancel_webdav_download"); }
Outcome cancel_webdav_upload(WebdavUploadState&) { return not_available("cancel_webdav_upload"); }
awaitable<Outcome> download_webdav_remote_file(core::Host&, WebdavDownloadState&, std::string, std::string,
                                               std::optional<std::uint64_t>, std::optional<std::string>,
                                               std::optional<std::string>) {
  co_return not_available("download_webdav_remote_file");
}
awaitable<Outcome> upload_webdav_local_file(core::Host&, WebdavUploadState&, std::string, std::string,
                                            std::optional<std::string>, std::optional<std::string>,
                                            std::optional<std::map<std::string, std::string>>) {
  co_return not_available("upload_webdav_local_file");
}

}  // namespace webdav

namespace transcode {

Outcome cancel_transcode_task(TranscodeState&, const std::string&) {
  return common::not_available("cancel_transcode_task");
}
awaitable<Outcome> start_transcode_task(core::Host&, TranscodeState&, std::string, nlohmann::json) {
  co_return common::not_available("start_transcode_task");
}

}  // namespace transcode
