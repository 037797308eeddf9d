#include "shell/plugins/autostart.hpp"

#include "common/atomic_file.hpp"

#include <fstream>

namespace fs = std::filesystem;

namespace shell::plugins {
namespace {

std::string trim(std::string s) {
  auto b = s.find_first_not_of(" \t\r");
  auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

std::string desktop_exec_arg(std::string_view arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (arg.find_first_of(kReserved) == std::string_view::npos && !arg.empty()) {
    quoted = std::string(arg);
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // The Exec value is itself a string value: its backslashes are escaped
  // once more, and "%" is a field code unless doubled.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

LaunchAtLogin::LaunchAtLogin(fs::path entry, std::string name, fs::path exe, std::vector<std::string> args)
    : entry_(std::move(entry)), name_(std::move(name)), exe_(std::move(exe)), args_(std::move(args)) {}

std::expected<std::string, std::string> LaunchAtLogin::entry_text() const {
  auto bad = [](std::string_view s) { return s.find_first_of("\n\r") != std::string_view::npos; };
  if (bad(name_) || bad(exe_.string())) return std::unexpected(std::string("launch entry values may not contain line breaks"));
  std::string exec = desktop_exec_arg(exe_.string());
  for (const auto& a : args_) {
    if (bad(a)) return std::unexpected(std::string("launch entry values may not contain line breaks"));
    exec += " " + desktop_exec_arg(a);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name_ + "\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> LaunchAtLogin::enable() const {
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());
  if (auto w = common::write_file_atomic(entry_, *text); !w)
    return std::unexpected("failed to register the launch at login: " + w.error());
  return {};
}

std::expected<void, std::string> LaunchAtLogin::disable() const {
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) return std::unexpected("failed to remove the launch at login: " + ec.message());
  return {};
}

bool LaunchAtLogin::is_enabled() const {
  std::ifstream in(entry_);
  if (!in) return false;
  bool in_main = false;
  for (std::string line; std::getline(in, line);) {
    line = trim(line);
    if (line.starts_with('[')) {
      in_main = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto key = trim(line.substr(0, eq));
    auto value = trim(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return false;
  }
  return true;
}

std::expected<LaunchAtLogin, std::string> LaunchAtLogin::for_app(const App& app, std::vector<std::string> args) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the executable: " + ec.message());
  auto config_home = app.paths().resolve(BaseDir::AppConfig).parent_path();
  return LaunchAtLogin(config_home / "autostart" / (app.paths().identifier() + ".desktop"),
                       app.context().config.product_name, exe, std::move(args));
}

std::expected<void, std::string> AutostartPlugin::setup(App& app) {
  if (login_) return {};
  auto login = LaunchAtLogin::for_app(app, args_);
  if (!login) return std::unexpected(login.error());
  login_ = std::move(*login);
  return {};
}

bool AutostartPlugin::handle(std::string_view cmd, const InvokeRequest&, const Responder& responder) {
  if (cmd == "is_enabled") {
    responder.resolve(login_->is_enabled());
    return true;
  }
  if (cmd != "enable" && cmd != "disable") return false;
  auto r = cmd == "enable" ? login_->enable() : login_->disable();
  if (r) responder.resolve(nullptr);
  else responder.reject(r.error());
  return true;
}

}  // namespace shell::plugins
