#include "files/media_services.hpp"

namespace media_server {

using common::not_available;

Outcome open_directory(const std::string&) { return not_available("open_directory"); }
Outcome open_video_file(const std::string&) { return not_available("open_video_file"); }
Outcome show_in_folder(const std::string&) { return not_available("show_in_folder"); }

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
