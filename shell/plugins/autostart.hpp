#pragma once
// Launch at login: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/<identifier>.desktop) whose command starts the
// executable with the launch arguments ("--autostart").
#include "shell/app.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace shell::plugins {

// One Exec argument, quoted as the desktop-entry format wants ("%" doubled,
// reserved characters inside double quotes, the string escapes applied).
std::string desktop_exec_arg(std::string_view arg);

class LaunchAtLogin {
 public:
  LaunchAtLogin(std::filesystem::path entry, std::string name, std::filesystem::path exe,
                std::vector<std::string> args);

  // The application's entry: $XDG_CONFIG_HOME/autostart/<identifier>.desktop
  // starting this executable with args. One place for the plug-in and the tray.
  static std::expected<LaunchAtLogin, std::string> for_app(const App& app, std::vector<std::string> args);

  // The entry's text; fails for values the format cannot carry (line breaks).
  std::expected<std::string, std::string> entry_text() const;
  std::expected<void, std::string> enable() const;   // writes the entry whole
  std::expected<void, std::string> disable() const;  // removes it; absent is fine
  // True when the entry exists and is not switched off (Hidden, or the GNOME key).
  bool is_enabled() const;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
};

class AutostartPlugin : public Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}
  explicit AutostartPlugin(LaunchAtLogin login) : login_(std::move(login)) {}

  std::string_view name() const override { return "autostart"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

  const LaunchAtLogin* login() const { return login_ ? &*login_ : nullptr; }

 private:
  std::vector<std::string> args_;
  std::optional<LaunchAtLogin> login_;
};

}  // namespace shell::plugins
