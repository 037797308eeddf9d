#pragma once
// "plugin:path|...": the application's folders by name and POSIX path helpers.
#include "shell/app.hpp"

#include <optional>

namespace shell::plugins {

// "AppData", "Download", "Home", ... (the names the interface's path and
// file-system clients use) -> the folder kind.
std::optional<BaseDir> base_dir_from_name(std::string_view name);

class PathPlugin : public Plugin {
 public:
  PathPlugin() = default;
  explicit PathPlugin(PathResolver paths) : paths_(std::move(paths)) {}

  std::string_view name() const override { return "path"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

 private:
  std::optional<PathResolver> paths_;
};

}  // namespace shell::plugins
