#include "shell/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace {

struct EnvGuard {
  EnvGuard(std::initializer_list<const char*> names) {
    for (auto n : names) {
      const char* v = std::getenv(n);
      saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved) v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST(PathResolver, FollowsXdgWithHomeDefaults) {
  EnvGuard guard{"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"};
  const fs::path home = fs::temp_directory_path() / ("qv-paths-" + std::to_string(::getpid()));
  fs::create_directories(home / ".config");
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  ::setenv("XDG_STATE_HOME", "/var/state", 1);
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_VIDEOS_DIR=\"/media/films\"\n";

  shell::PathResolver r("tv.example.app", "/opt/app");
  using shell::BaseDir;
  EXPECT_EQ(r.resolve(BaseDir::AppData), home / ".local/share/tv.example.app");
  EXPECT_EQ(r.resolve(BaseDir::AppConfig), home / ".config/tv.example.app");
  EXPECT_EQ(r.resolve(BaseDir::AppCache), home / ".cache/tv.example.app");
  EXPECT_EQ(r.resolve(BaseDir::AppLog), fs::path("/var/state/tv.example.app/logs"));
  EXPECT_EQ(r.resolve(BaseDir::Download), home / "Fetched");
  EXPECT_EQ(r.resolve(BaseDir::Video), fs::path("/media/films"));
  EXPECT_EQ(r.resolve(BaseDir::Picture), home / "Pictures");
  EXPECT_EQ(r.resolve(BaseDir::Resource), fs::path("/opt/app"));
  EXPECT_EQ(r.resolve_variable("$HOME"), home);
  EXPECT_FALSE(r.resolve_variable("$NOPE"));
  fs::remove_all(home);
}

}  // namespace
