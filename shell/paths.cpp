#include "shell/paths.hpp"

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace shell {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

PathResolver::PathResolver(std::string identifier, fs::path resource_dir)
    : identifier_(std::move(identifier)), resource_dir_(std::move(resource_dir)) {}

fs::path PathResolver::home() const {
  auto h = env("HOME");
  return h.empty() ? fs::path("/") : fs::path(h);
}

fs::path PathResolver::xdg(const char* var, const char* fallback) const {
  // XDG says relative values are invalid and must be ignored.
  auto v = env(var);
  if (!v.empty() && fs::path(v).is_absolute()) return v;
  return home() / fallback;
}

// Reads "XDG_DOWNLOAD_DIR="$HOME/Downloads"" style lines of user-dirs.dirs.
fs::path PathResolver::user_dir(const char* key, const char* fallback) const {
  std::ifstream in(xdg("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  const std::string prefix = std::string(key) + "=\"";
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(prefix) || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.starts_with("$HOME")) return home() / fs::path(value.substr(5)).relative_path();
    if (fs::path(value).is_absolute()) return value;
  }
  return home() / fallback;
}

fs::path PathResolver::resolve(BaseDir dir) const {
  switch (dir) {
    case BaseDir::AppConfig: return xdg("XDG_CONFIG_HOME", ".config") / identifier_;
    case BaseDir::AppData: return xdg("XDG_DATA_HOME", ".local/share") / identifier_;
    case BaseDir::AppLocalData: return xdg("XDG_DATA_HOME", ".local/share") / identifier_;
    case BaseDir::AppCache: return xdg("XDG_CACHE_HOME", ".cache") / identifier_;
    case BaseDir::AppLog: return xdg("XDG_STATE_HOME", ".local/state") / identifier_ / "logs";
    case BaseDir::Home: return home();
    case BaseDir::Download: return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
    case BaseDir::Desktop: return user_dir("XDG_DESKTOP_DIR", "Desktop");
    case BaseDir::Document: return user_dir("XDG_DOCUMENTS_DIR", "Documents");
    case BaseDir::Picture: return user_dir("XDG_PICTURES_DIR", "Pictures");
    case BaseDir::Video: return user_dir("XDG_VIDEOS_DIR", "Videos");
    case BaseDir::Audio: return user_dir("XDG_MUSIC_DIR", "Music");
    case BaseDir::Temp: {
      auto t = env("TMPDIR");
      return t.empty() ? fs::path("/tmp") : fs::path(t);
    }
    case BaseDir::Resource: return resource_dir_;
  }
  return home();
}

std::optional<fs::path> PathResolver::resolve_variable(std::string_view name) const {
  static constexpr std::pair<std::string_view, BaseDir> kVars[] = {
      {"$APPCONFIG", BaseDir::AppConfig}, {"$APPDATA", BaseDir::AppData},
      {"$APPLOCALDATA", BaseDir::AppLocalData}, {"$APPCACHE", BaseDir::AppCache},
      {"$APPLOG", BaseDir::AppLog}, {"$HOME", BaseDir::Home},
      {"$DOWNLOAD", BaseDir::Download}, {"$DESKTOP", BaseDir::Desktop},
      {"$DOCUMENT", BaseDir::Document}, {"$PICTURE", BaseDir::Picture},
      {"$VIDEO", BaseDir::Video}, {"$AUDIO", BaseDir::Audio},
      {"$TEMP", BaseDir::Temp}, {"$RESOURCE", BaseDir::Resource},
  };
  for (auto [var, dir] : kVars)
    if (var == name) return resolve(dir);
  return std::nullopt;
}

}  // namespace shell
