#include "platform/opener.hpp"

#include "common/job_threads.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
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

constexpr std::string_view kSoundPane = "/System/Library/PreferencePanes/Sound.prefPane";

bool on_path(const std::string& name, const std::string& search_path) {
  std::string_view rest = search_path;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const std::string candidate = std::string(dir) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

bool is_settings_pane(const std::string& path) {
  // A trailing "/" is the same bundle.
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  return p == kSoundPane;
}

std::vector<std::string> settings_pane_command(const std::string& path, const std::string& search_path) {
  if (!is_settings_pane(path)) return {};
  static const std::vector<std::vector<std::string>> kSoundTools = {
      {"pavucontrol"},
      {"gnome-control-center", "sound"},
      {"systemsettings", "kcm_pulseaudio"},
  };
  for (const auto& argv : kSoundTools) {
    if (on_path(argv.front(), search_path)) return argv;
  }
  return {};
}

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
  if (is_settings_pane(path)) {
    const char* env = std::getenv("PATH");
    auto argv = settings_pane_command(path, env ? env : "");
    if (argv.empty()) {
      return std::unexpected(std::string(
          "no sound settings program found (install pavucontrol, or use gnome-control-center or systemsettings)"));
    }
    return common::spawn_detached(argv);
  }
  return common::spawn_detached({"xdg-open", path});
}

void reveal_path(const std::string& path) {
  if (path.starts_with('-')) return;
  // The threads are joined when this context goes at exit, not left running
  // into the process's teardown; the call's own time-out bounds that wait.
  static boost::asio::execution_context reveals;
  boost::asio::use_service<common::JobThreads>(reveals).start([path] {
    const int rc = run_quietly({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000",
                                "--dest=org.freedesktop.FileManager1",
                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                "array:string:" + file_uri(path), "string:"});
    if (rc == 0) return;
    auto folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty() || folder.starts_with('-')) return;
    (void)common::spawn_detached({"xdg-open", folder});
  });
}

}  // namespace platform
