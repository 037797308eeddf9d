#include "shell/plugins/app_plugin.hpp"

namespace shell::plugins {

std::expected<void, std::string> AppInfoPlugin::setup(App& app) {
  const auto& c = app.context().config;
  name_ = c.product_name;
  version_ = c.version;
  identifier_ = c.identifier;
  return {};
}

bool AppInfoPlugin::handle(std::string_view cmd, const InvokeRequest&, const Responder& responder) {
  if (cmd == "version") responder.resolve(version_);
  else if (cmd == "name") responder.resolve(name_);
  else if (cmd == "identifier") responder.resolve(identifier_);
  else return false;
  return true;
}

}  // namespace shell::plugins
