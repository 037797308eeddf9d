#include "platform/opener.hpp"

#include "common/job_threads.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"

#include <filesystem>
#include <vector>

namespace platform {
namespace {

std::string refused(const std::string& path) {
  return "refusing to open \"" + path + "\": a leading \"-\" would be read as an option";
}

// Runs argv to its end with its output thrown away; -1 when it cannot start.
int run_quietly(const std::vector<std::string>& argv) {
  auto done = common::process::run_blocking(
      argv, {.out = common::process::Stdio::Discard, .err = common::process::Stdio::Discard});
  return done && done->exit_code ? *done->exit_code : -1;
}

}  // namespace

std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<void, std::string> open_path(const std::string& path) {
  if (path.starts_with('-')) return std::unexpected(refused(path));
  return common::spawn_detached({"xdg-open", path});
}

void reveal_path(const std::string& path) {
  if (path.starts_with('-')) return;
  // The threads are joined when this context goes at exit, not left running
  // into the process's teardown.
  static boost::asio::execution_context reveals;
  boost::asio::use_service<common::JobThreads>(reveals).start([path] {
    const int rc = run_quietly({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                "array:string:" + file_uri(path), "string:"});
    if (rc == 0) return;
    auto folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty() || folder.starts_with('-')) return;
    (void)common::spawn_detached({"xdg-open", folder});
  });
}

}  // namespace platform
