#include "console/local_files.hpp"

#include "console/adb.hpp"

#include <fmt/format.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include <unistd.h>

namespace console {

namespace fs = std::filesystem;

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local);
  return buf;
}

namespace {

std::atomic<unsigned> g_part_counter{0};

std::string path_text(const fs::path& p) { return text_of(p.native()); }

// Gives the finished copy a name of its own: link() never replaces an
// existing file, so two copies in the same second cannot overwrite each
// other. Folders that refuse hard links get a rename to a name seen free.
std::expected<fs::path, std::string> publish(const fs::path& part, const fs::path& folder, const PullRequest& r,
                                             const std::string& stamp) {
  for (int n = 1; n < 1000; ++n) {
    const std::string name = n == 1 ? r.prefix + stamp + r.extension
                                    : fmt::format("{}{}_{}{}", r.prefix, stamp, n, r.extension);
    const fs::path target = folder / name;
    if (::link(part.c_str(), target.c_str()) == 0) {
      ::unlink(part.c_str());
      return target;
    }
    const int e = errno;
    if (e == EEXIST) continue;
    if (e == EPERM || e == ENOTSUP || e == EXDEV || e == EMLINK) {
      std::error_code ec;
      if (fs::exists(target, ec)) continue;
      fs::rename(part, target, ec);
      if (!ec) return target;
      return std::unexpected(system_text(ec));
    }
    return std::unexpected(system_text(std::error_code(e, std::system_category())));
  }
  return std::unexpected(system_text(std::make_error_code(std::errc::file_exists)));
}

}  // namespace

boost::asio::awaitable<common::Outcome> pull_into_folder(PullRequest r) {
  const std::string stamp = local_stamp();
  const fs::path folder(r.save_folder);
  // The copy's parent: the folder itself (nothing for an empty folder text,
  // which keeps the copy in the working directory).
  const fs::path parent = (folder / "x").parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    (void)fs::status(parent, ec);
    if (ec || !fs::exists(parent, ec)) {
      std::error_code mk;
      fs::create_directories(parent, mk);
      if (mk) co_return std::unexpected("Failed to create local directory: " + system_text(mk));
    }
  }
  const std::string final_name = r.prefix + stamp + r.extension;
  const fs::path part =
      folder / fmt::format(".{}.{}-{}.part", final_name, ::getpid(), g_part_counter.fetch_add(1));
  auto pulled = co_await adb("-s", r.device_id, "pull", r.remote, path_text(part));
  std::error_code ignored;
  if (!pulled) {
    fs::remove(part, ignored);
    co_return std::unexpected(r.launch_error + pulled.error());
  }
  if (!pulled->succeeded()) {
    fs::remove(part, ignored);
    co_return std::unexpected("ADB Pull Failed. Stderr: " + text_of(pulled->err) + ", Stdout: " + text_of(pulled->out));
  }
  auto saved = publish(part, folder, r, stamp);
  if (!saved) {
    fs::remove(part, ignored);
    co_return std::unexpected("Failed to save " + path_text(folder / final_name) + ": " + saved.error());
  }
  co_return path_text(*saved);
}

}  // namespace console
