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
  // Tests: fixed folders; the work runs on runtime, or on the calling thread without one.
  explicit FsPlugin(PathResolver paths, Runtime* runtime = nullptr);

  std::string_view name() const override { return "fs"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

 private:
  std::expected<nlohmann::json, std::string> run(std::string_view cmd, const nlohmann::json& args) const;

  std::optional<PathResolver> paths_;
  PathScope scope_;
  Runtime* runtime_ = nullptr;  // file work stays off the main thread
};

}  // namespace shell::plugins
