#include "shell/plugins/os_plugin.hpp"

#include "shell/os_info.hpp"

#include <QtWebEngineCore/qtwebenginecoreglobal.h>
#include <QtWebEngineCore/qtwebenginecoreversion.h>

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace shell::plugins {

std::string locale_tag(std::string_view posix_locale) {
  auto end = posix_locale.find_first_of(".@");
  auto tag = std::string(posix_locale.substr(0, end));
  if (tag.empty() || tag == "C" || tag == "POSIX") return {};
  for (auto& c : tag)
    if (c == '_') c = '-';
  return tag;
}

std::string os_release_name(std::string_view text) {
  std::string pretty, name, version;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    auto key = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    if (key == "PRETTY_NAME") pretty = value;
    else if (key == "NAME") name = value;
    else if (key == "VERSION") version = value;
  }
  if (!pretty.empty()) return pretty;
  if (!name.empty()) return version.empty() ? name : name + " " + version;
  return "Linux";
}

namespace {

// The real system, for what a person reads or a report describes; the other
// commands keep the facts the interface's code paths expect.
nlohmann::json host_system() {
  std::string release;
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream f(path);
    if (!f) continue;
    std::ostringstream s;
    s << f.rdbuf();
    release = s.str();
    break;
  }
  std::string kernel;
  if (utsname u{}; ::uname(&u) == 0) kernel = std::string(u.sysname) + " " + u.release;
  std::string engine = std::string("Qt WebEngine ") + QTWEBENGINECORE_VERSION_STR + " (Chromium " +
                       qWebEngineChromiumVersion() + ")";
  nlohmann::json out = nlohmann::json::object();
  out["name"] = os_release_name(release);
  out["kernel"] = kernel;
  out["engine"] = engine;
  return out;
}

}  // namespace

bool OsPlugin::handle(std::string_view cmd, const InvokeRequest&, const Responder& responder) {
  if (cmd == "os_type") responder.resolve(os_info::kOsType);
  else if (cmd == "platform") responder.resolve(os_info::kOsType);
  else if (cmd == "family") responder.resolve(os_info::kFamily);
  else if (cmd == "arch") responder.resolve(os_info::kArch);
  else if (cmd == "version") responder.resolve(os_info::kVersion);
  else if (cmd == "exe_extension") responder.resolve("");
  else if (cmd == "host_system") responder.resolve(host_system());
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
