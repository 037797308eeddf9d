#pragma once
// "plugin:app|...": the application's identity from its configuration.
#include "shell/app.hpp"

namespace shell::plugins {

class AppInfoPlugin : public Plugin {
 public:
  AppInfoPlugin() = default;
  AppInfoPlugin(std::string name, std::string version, std::string identifier)
      : name_(std::move(name)), version_(std::move(version)), identifier_(std::move(identifier)) {}

  std::string_view name() const override { return "app"; }
  std::expected<void, std::string> setup(App& app) override;
  bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) override;

 private:
  std::string name_, version_, identifier_;
};

}  // namespace shell::plugins
