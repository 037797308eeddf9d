#pragma once
// The media library and LAN file exchange as the shell core sees them: the
// managed states that start-up creates and the commands. The two servers
// live in media_server.hpp; what has not landed answers "not available yet".
#include "common/outcome.hpp"
#include "core/host.hpp"
#include "files/media_server.hpp"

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

using common::Outcome;

// Opening files and folders (moving to the video file commands).
Outcome open_directory(const std::string& path);
Outcome open_video_file(const std::string& path);
Outcome show_in_folder(const std::string& path);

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
