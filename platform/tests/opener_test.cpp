#include "platform/opener.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr const char* kPane = "/System/Library/PreferencePanes/Sound.prefPane";

class SoundPane : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-opener-XXXXXX";
    dir = mkdtemp(tmpl);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
  }
  void TearDown() override { fs::remove_all(dir); }
  void tool(const std::string& sub, const std::string& name, bool executable = true) {
    const auto p = dir / sub / name;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
  }
  std::string path() const { return (dir / "a").string() + ":" + (dir / "b").string(); }
  fs::path dir;
};

TEST_F(SoundPane, PicksTheFirstInstalledSoundTool) {
  using V = std::vector<std::string>;
  EXPECT_EQ(platform::settings_pane_command(kPane, path()), V{});
  tool("b", "systemsettings");
  EXPECT_EQ(platform::settings_pane_command(kPane, path()), (V{"systemsettings", "kcm_pulseaudio"}));
  tool("a", "gnome-control-center");
  EXPECT_EQ(platform::settings_pane_command(kPane, path()), (V{"gnome-control-center", "sound"}));
  tool("b", "pavucontrol");
  EXPECT_EQ(platform::settings_pane_command(kPane, path()), V{"pavucontrol"});
  EXPECT_EQ(platform::settings_pane_command(std::string(kPane) + "/", path()), V{"pavucontrol"});
}

TEST_F(SoundPane, IgnoresOtherPathsAndFilesThatCannotRun) {
  tool("a", "pavucontrol", false);
  fs::create_directories(dir / "b" / "gnome-control-center");
  EXPECT_TRUE(platform::settings_pane_command(kPane, path()).empty());
  tool("a", "systemsettings");
  EXPECT_TRUE(platform::settings_pane_command("/System/Library/PreferencePanes/Displays.prefPane", path()).empty());
  EXPECT_TRUE(platform::settings_pane_command("/System/Library/PreferencePanes/Sound.prefPaneX", path()).empty());
  EXPECT_TRUE(platform::settings_pane_command(kPane, "").empty());
  EXPECT_TRUE(platform::settings_pane_command(kPane, "::").empty());
}

}  // namespace
