#pragma once
// Where the application's folders live on this desktop: XDG base folders for
// the application's own data, the XDG user folders for downloads, pictures...
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

enum class BaseDir {
  AppConfig, AppData, AppLocalData, AppCache, AppLog,
  Home, Download, Desktop, Document, Picture, Video, Audio, Temp, Resource,
};

class PathResolver {
 public:
  // identifier: "tv.brellin.tessaly.cast.pc"; resource_dir: the folder of the executable.
  PathResolver(std::string identifier, std::filesystem::path resource_dir);

  std::filesystem::path resolve(BaseDir dir) const;
  // "$HOME", "$APPDATA", ... -> the folder; nullopt for an unknown variable.
  std::optional<std::filesystem::path> resolve_variable(std::string_view name) const;

  const std::string& identifier() const { return identifier_; }

 private:
  std::filesystem::path home() const;
  std::filesystem::path xdg(const char* var, const char* fallback) const;
  std::filesystem::path user_dir(const char* key, const char* fallback) const;

  std::string identifier_;
  std::filesystem::path resource_dir_;
};

}  // namespace shell
