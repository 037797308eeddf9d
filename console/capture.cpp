#include "console/capture.hpp"

#include "console/adb.hpp"
#include "console/local_files.hpp"
#include "common/base64.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <cstdlib>

namespace console {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRemoteScreenshot = "/data/local/tmp/screen_cap.png";

std::expected<void, std::string> check_device(const std::string& id) { return check_not_option("device id", id); }

std::expected<std::string, std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(system_text(std::error_code(errno ? errno : ENOENT, std::system_category())));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(system_text(std::error_code(EIO, std::system_category())));
  return ss.str();
}

awaitable<void> clean_preview(std::string device_id, std::string remote, fs::path local_dir) {
  // The local copy goes however the task ends: cancelled at quit, the adb
  // run is killed, or throws before it starts.
  struct RemoveAfter {
    const fs::path& dir;
    ~RemoveAfter() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } local{local_dir};
  (void)co_await adb("-s", device_id, "shell", "rm", remote);
}

}  // namespace

awaitable<Outcome> capture_screenshot(std::string device_id, std::string save_path) {
  if (auto ok = check_device(device_id); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_not_option("save path", save_path); !ok) co_return std::unexpected(ok.error());
  auto cap = co_await adb("-s", device_id, "shell", "screencap", "-p", kRemoteScreenshot);
  if (!cap) co_return std::unexpected("Failed to capture screenshot: " + cap.error());
  if (!cap->succeeded()) co_return std::unexpected("Screenshot failed: " + text_of(cap->err));

  // A named request: g++ 12 destroys a braced temporary argument of a
  // coroutine twice.
  PullRequest request{device_id, kRemoteScreenshot, save_path, "Screenshot_", ".png", "Failed to pull screenshot: "};
  auto saved = co_await pull_into_folder(std::move(request));
  if (!saved) co_return saved;
  (void)co_await adb("-s", device_id, "shell", "rm", kRemoteScreenshot);
  co_return saved;
}

awaitable<Outcome> get_screen_preview(std::shared_ptr<common::TaskGroup> cleanup, std::string device_id) {
  if (auto ok = check_device(device_id); !ok) co_return std::unexpected(ok.error());
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::string remote = "/data/local/tmp/preview_" + std::to_string(stamp) + ".png";

  // A folder of our own (mode 0700, unpredictable name) rather than a fixed
  // name in the shared temporary folder, which anyone could pre-create.
  std::string tmpl = (fs::temp_directory_path() / "qe_preview_XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    co_return std::unexpected("Read local failed: " + system_text(std::error_code(errno, std::system_category())));
  const fs::path local_dir(tmpl);
  const fs::path local = local_dir / ("qe_preview_" + std::to_string(stamp) + ".png");
  std::error_code ignored;

  auto cap = co_await adb("-s", device_id, "shell", "screencap", "-p", remote);
  if (!cap || !cap->succeeded()) {
    fs::remove_all(local_dir, ignored);
    co_return std::unexpected("Cap failed: " + (cap ? text_of(cap->err) : cap.error()));
  }
  auto pull = co_await adb("-s", device_id, "pull", remote, text_of(local.native()));
  if (!pull) {
    fs::remove_all(local_dir, ignored);
    co_return std::unexpected("Pull failed: " + pull.error());
  }
  if (!pull->succeeded()) {
    (void)co_await adb("-s", device_id, "shell", "rm", remote);
    fs::remove_all(local_dir, ignored);
    co_return std::unexpected("Pull failed: " + text_of(pull->err));
  }
  auto bytes = read_whole(local);
  cleanup->spawn(co_await asio::this_coro::executor, clean_preview(device_id, remote, local_dir), "preview clean-up");
  if (!bytes) co_return std::unexpected("Read local failed: " + bytes.error());
  co_return "data:image/png;base64," + common::base64::encode(*bytes);
}

}  // namespace console
