// Launch at login on a temporary HOME: enable, is_enabled, disable through the
// plug-in's commands, and the Exec line the desktop reads back.
#include "shell/plugins/autostart.hpp"
#include "tests/support/file_io.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace shell::plugins;
using nlohmann::json;

namespace {

json call(AutostartPlugin& plugin, const std::string& cmd, bool* ok = nullptr) {
  json out;
  shell::Responder responder([&](bool good, std::string payload) {
    if (ok) *ok = good;
    out = json::parse(payload);
  });
  EXPECT_TRUE(plugin.handle(cmd, {"plugin:autostart|" + cmd, json::object(), "main", ""}, responder));
  return out;
}

using test_support::read_file;

TEST(Autostart, RoundTripsOnATempHome) {
  auto home = fs::temp_directory_path() / ("qv-autostart-" + std::to_string(::getpid()));
  fs::remove_all(home);
  auto entry = home / ".config/autostart/tv.brellin.tessaly.cast.pc.desktop";
  AutostartPlugin plugin(LaunchAtLogin(entry, "青禾投屏", "/opt/quorvane/quorvane-desktop", {"--autostart"}));

  EXPECT_EQ(call(plugin, "is_enabled"), false);
  bool ok = false;
  call(plugin, "enable", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(call(plugin, "is_enabled"), true);
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=青禾投屏\n"
            "Exec=/opt/quorvane/quorvane-desktop --autostart\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");

  // Switched off by the desktop's own settings: reported as off.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  EXPECT_EQ(call(plugin, "is_enabled"), false);
  call(plugin, "enable", &ok);  // enabling again rewrites the entry whole
  EXPECT_EQ(call(plugin, "is_enabled"), true);

  call(plugin, "disable", &ok);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(call(plugin, "is_enabled"), false);
  call(plugin, "disable", &ok);  // already off
  EXPECT_TRUE(ok);
  fs::remove_all(home);
}

TEST(Autostart, ExecArgumentsAreQuotedForTheDesktop) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/app", "/usr/bin/app"},
      {"/home/a b/app", R"("/home/a b/app")"},
      {"/x/100%/app", "/x/100%%/app"},
      {"/x/$HOME/app", R"("/x/\\$HOME/app")"},
      {R"(/x/"q"/app)", R"("/x/\\"q\\"/app")"},
      {R"(/x/back\slash)", R"("/x/back\\\\slash")"},
      {"/x/a;rm -rf", R"("/x/a;rm -rf")"},
      {"", R"("")"},
  };
  for (auto [arg, quoted] : cases) EXPECT_EQ(desktop_exec_arg(arg), quoted) << arg;
  LaunchAtLogin broken("/tmp/x.desktop", "n", "/bin/app\nExec=evil", {"--autostart"});
  EXPECT_FALSE(broken.entry_text());
}

}  // namespace
