#pragma once
// "plugin:fs|...": file access for the pages, inside the global file-system
// scope only (the application's folders, home, the user folders, temp and
// resources). Byte contents travel as base64 text.
#include "shell/app.hpp"
#include "shell/path_scope.hpp"

#include <optional>

namespace shell::plugins {

class FsPlugin : public Plugin {
 public:
  FsPlugin() = default;
  explicit FsPlugin(PathResolver paths);

  std::string_view name() const override { return "fs"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

 private:
  std::optional<PathResolver> paths_;
  PathScope scope_;
};

}  // namespace shell::plugins
