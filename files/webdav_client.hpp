#pragma once
// The WebDAV client: one streamed PUT of a local file and one streamed GET
// into a local file, each with progress events and a cancel. One upload and
// one download may run at a time, side by side.
#include "common/outcome.hpp"
#include "host/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace webdav {

using boost::asio::awaitable;
using common::Outcome;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Empty, or the cancel flag of the one registered transfer; `idle` is told
// when a transfer has ended and emptied it.
struct WebdavUploadState {
  std::mutex mutex;
  CancelFlag cancel;
  std::condition_variable idle;
};
struct WebdavDownloadState {
  std::mutex mutex;
  CancelFlag cancel;
  std::condition_variable idle;
};

Outcome cancel_webdav_download(WebdavDownloadState& state);
Outcome cancel_webdav_upload(WebdavUploadState& state);
// Quit: cancels the transfer that runs and blocks until it has ended (a
// download has removed its temporary file) or the deadline has passed; true
// when none runs any more.
bool end_webdav_upload(WebdavUploadState& state, std::chrono::steady_clock::time_point deadline);
bool end_webdav_download(WebdavDownloadState& state, std::chrono::steady_clock::time_point deadline);
awaitable<Outcome> download_webdav_remote_file(host::Host& app, WebdavDownloadState& state, std::string download_url,
                                               std::string save_path, std::optional<std::uint64_t> expected_size,
                                               std::optional<std::string> username,
                                               std::optional<std::string> password);
awaitable<Outcome> upload_webdav_local_file(host::Host& app, WebdavUploadState& state, std::string local_path,
                                            std::string upload_url, std::optional<std::string> username,
                                            std::optional<std::string> password,
                                            std::optional<std::map<std::string, std::string>> headers);

// Exposed for tests.
struct UploadTier {
  std::uint64_t timeout_ms;
  const char* start_message;
  const char* chunk_message;
};
UploadTier upload_tier(std::uint64_t file_size);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_display(long status);
// total * 100 / size, the product saturating, capped at 100.
std::uint64_t whole_percent(std::uint64_t total, std::uint64_t size);

}  // namespace webdav
