#pragma once
// Single instance: the first process listens on a local socket in a folder
// only its user can enter; a later launch hands its arguments and working
// folder to it over that socket and exits with 0.
#include "shell/app.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace shell::plugins {

// The private folder: $XDG_RUNTIME_DIR/<identifier>, else /tmp/<identifier>-<uid>.
// Created 0700; refused when it is not a folder owned by this user, or other
// users may enter it.
std::expected<std::filesystem::path, std::string> private_instance_dir(const std::string& identifier);

class SingleInstancePlugin : public Plugin {
 public:
  using Handler = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;
  explicit SingleInstancePlugin(Handler handler);
  ~SingleInstancePlugin() override;

  std::string_view name() const override { return "single-instance"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view, const InvokeRequest&, const Responder&) override { return false; }

 private:
  struct Server;
  Handler handler_;
  std::unique_ptr<Server> server_;
};

}  // namespace shell::plugins
