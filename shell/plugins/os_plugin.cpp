#include "shell/plugins/os_plugin.hpp"

#include "shell/os_info.hpp"

#include <cstdlib>

namespace shell::plugins {

std::string locale_tag(std::string_view posix_locale) {
  auto end = posix_locale.find_first_of(".@");
  auto tag = std::string(posix_locale.substr(0, end));
  if (tag.empty() || tag == "C" || tag == "POSIX") return {};
  for (auto& c : tag)
    if (c == '_') c = '-';
  return tag;
}

bool OsPlugin::handle(std::string_view cmd, const InvokeRequest&, const Responder& responder) {
  if (cmd == "os_type") responder.resolve(os_info::kOsType);
  else if (cmd == "platform") responder.resolve(os_info::kOsType);
  else if (cmd == "family") responder.resolve(os_info::kFamily);
  else if (cmd == "arch") responder.resolve(os_info::kArch);
  else if (cmd == "version") responder.resolve(os_info::kVersion);
  else if (cmd == "exe_extension") responder.resolve("");
  else if (cmd == "locale") {
    // The first of the variables that decide the messages' language.
    std::string tag;
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      if (const char* v = std::getenv(var); v && *v) {
        tag = locale_tag(v);
        break;
      }
    }
    responder.resolve(tag.empty() ? nlohmann::json(nullptr) : nlohmann::json(tag));
  } else {
    return false;
  }
  return true;
}

}  // namespace shell::plugins
