// The grant check as a page meets it: each window against granted, ungranted
// and unknown plug-in commands; file paths inside and outside the global
// scope; HTTP addresses against the allow-list; execute; the opener's rule.
#include "shell/plugins/grants.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>

namespace fs = std::filesystem;
using namespace shell::plugins;

namespace {

constexpr const char* kPage = "corvel://localhost/index.html";

TEST(GrantTable, HasTheResolvedCommandsAndEntries) {
  const auto& table = grants::resolved_table();
  std::size_t entries = 0;
  for (const auto& row : table) entries += row.entries.size();
  EXPECT_EQ(table.size(), 161u);
  EXPECT_EQ(entries, 398u);

  auto count = [&](std::string_view key) -> std::size_t {
    for (const auto& row : table)
      if (row.key == key) return row.entries.size();
    return 0;
  };
  EXPECT_EQ(count("plugin:dialog|message"), 3u);
  EXPECT_EQ(count("plugin:fs|write_file"), 12u);
  EXPECT_EQ(count("plugin:fs|exists"), 10u);
  EXPECT_EQ(count("plugin:window|inner_size"), 2u);
  EXPECT_EQ(count("plugin:path|join"), 2u);
  EXPECT_EQ(count("plugin:store|save"), 1u);
  // The HTTP commands carry the command scopes 1 to 5 in the capability's order.
  const char* http[] = {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"};
  for (int i = 0; i < 5; ++i) {
    auto r = grants::check(std::string("plugin:http|") + http[i], "main", kPage);
    ASSERT_TRUE(r) << http[i];
    EXPECT_EQ(*r, std::vector<int>{i + 1}) << http[i];
  }
}

TEST(GrantCheck, WindowsAgainstCommands) {
  struct Case {
    const char* label;
    const char* command;
    const char* page;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "plugin:store|load", kPage, true},
      {"main", "plugin:event|listen", kPage, true},
      {"tv-console", "plugin:dialog|open", kPage, true},
      {"file-browser-window", "plugin:fs|write_file", kPage, true},
      {"phone-receiver-window", "plugin:window|set_size", kPage, true},
      {"main", "plugin:shell|execute", kPage, true},  // granted; the scope refuses every program
      // The debug-log window and any other label: no plug-in command at all.
      {"debug-log-window", "plugin:event|listen", kPage, false},
      {"debug-log-window", "plugin:dialog|save", kPage, false},
      {"debug-log-window", "plugin:store|get", kPage, false},
      {"my-window", "plugin:os|os_type", kPage, false},
      {"", "plugin:log|log", kPage, false},
      {"main*", "plugin:log|log", kPage, false},
      // Commands the capability does not grant, or that do not exist.
      {"main", "plugin:shell|spawn", kPage, false},
      {"main", "plugin:fs|chmod", kPage, false},
      {"main", "plugin:nosuch|thing", kPage, false},
      {"main", "plugin:store", kPage, false},
      {"main", "plugin:Store|load", kPage, false},
      // Only the application's own pages.
      {"main", "plugin:store|load", "https://example.com/index.html", false},
      {"main", "plugin:store|load", "corvel://localhost.evil/index.html", false},
      {"main", "plugin:store|load", "", false},
      // The keychain stand-in: only the windows that remember WebDAV passwords.
      {"main", "plugin:credential|get", kPage, true},
      {"file-browser-window", "plugin:credential|set", kPage, true},
      {"tv-console", "plugin:credential|get", kPage, false},
      {"debug-log-window", "plugin:credential|delete", kPage, false},
  };
  for (const auto& c : cases) {
    auto r = grants::check(c.command, c.label, c.page);
    EXPECT_EQ(r.has_value(), c.allowed) << c.label << " " << c.command << " " << c.page;
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

class FsScope : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-grants-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home/Documents");
    fs::create_directories(root_ / "elsewhere");
    fs::create_directories(root_ / "tmp");
    std::ofstream(root_ / "home/Documents/a.txt") << "a";
    std::ofstream(root_ / "elsewhere/secret.txt") << "s";
    fs::create_symlink(root_ / "elsewhere", root_ / "home/escape");
    fs::create_symlink(root_ / "home/Documents", root_ / "elsewhere/inward");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    if (const char* t = std::getenv("TMPDIR")) saved_tmp_ = t;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
  }
  void TearDown() override {
    fs::remove_all(root_);
    if (saved_tmp_) ::setenv("TMPDIR", saved_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::optional<std::string> saved_tmp_;
  fs::path root_;
};

TEST_F(FsScope, PathsInsideAndOutside) {
  EXPECT_EQ(grants::fs_scope_patterns().size(), 48u);
  EXPECT_EQ(grants::fs_scope_patterns().front(), "$APPCONFIG");
  EXPECT_EQ(grants::fs_scope_patterns().back(), "$RESOURCE/**");
  shell::PathResolver paths("tv.brellin.tessaly.cast.pc", root_ / "res");
  shell::PathScope scope(grants::fs_scope_patterns(), paths);

  struct Case {
    fs::path path;
    bool allowed;
  };
  const Case cases[] = {
      {root_ / "home/Documents/a.txt", true},
      {root_ / "home/new-file.txt", true},  // not there yet: a write target
      {root_ / "home", true},
      {root_ / "home/.local/share/tv.brellin.tessaly.cast.pc/store.json", true},
      {root_ / "tmp/x.bin", true},
      {root_ / "res/icon.png", true},
      {root_ / "elsewhere/secret.txt", false},
      {root_ / "home/escape/secret.txt", false},  // a symlink inside home pointing out of it
      {root_ / "home/escape", false},
      {root_ / "elsewhere/inward/a.txt", true},   // judged by where it really is
      {root_ / "home/../elsewhere/secret.txt", false},
      {"/etc/passwd", false},
      {"home/Documents/a.txt", false},  // relative
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = grants::check_fs_path(scope, c.path);
    EXPECT_EQ(r.has_value(), c.allowed) << c.path;
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error(), "forbidden path: " + c.path.string());
    }
  }
}

TEST(HttpScope, AddressesAgainstTheAllowList) {
  auto allow = grants::http_allow_list("cfg.example.test", "ver.example.test:8080");
  const std::pair<const char*, bool> cases[] = {
      {"https://cfg.example.test/nevaroapi/api/superc/tessaly/config/customerService", true},
      {"https://CFG.example.test:443/nevaroapi/api/superc/tessaly/config/customerService", true},
      {"https://cfg.example.test/nevaroapi/api/superc/tessaly/config/customerService?x=1", true},
      {"https://cfg.example.test/nevaroapi/api/superc/tessaly/config/customerServiceX", false},
      {"https://cfg.example.test/nevaroapi/api/superc/vendrix/anything/deeper", true},
      {"https://cfg.example.test/nevaroapi/api/superc/vendrix/wx/qr", true},
      {"https://cfg.example.test/nevaroapi/api/superc/vendrix", false},
      {"http://cfg.example.test/nevaroapi/api/superc/vendrix/a", false},  // plain http for https
      {"https://cfg.example.test:8443/nevaroapi/api/superc/vendrix/a", false},
      {"https://evil.test/nevaroapi/api/superc/vendrix/a", false},
      {"https://cfg.example.test.evil.test/nevaroapi/api/superc/vendrix/a", false},
      {"https://cfg.example.test@evil.test/nevaroapi/api/superc/vendrix/a", false},
      {"https://cfg.example.test/nevaroapi/api/superc/vendrix/../../../admin", false},
      {"https://cfg.example.test/nevaroapi/api/superc/vendrix/%2e%2e/%2E%2E/admin", false},
      {"http://ver.example.test:8080/nevaroapi/api/plugin/v1/appVer/latest?packageName=p&os=mac_intel&channel=official", true},
      {"http://ver.example.test:8080/nevaroapi/api/plugin/v1/appVer/latestBuild", true},
      {"https://ver.example.test:8080/nevaroapi/api/plugin/v1/appVer/latest", false},  // https to the version service
      {"http://ver.example.test/nevaroapi/api/plugin/v1/appVer/latest", false},        // another port
      {"http://ver.example.test:8080/nevaroapi/api/plugin/v1/appVer/", false},
      {"ftp://cfg.example.test/nevaroapi/api/superc/vendrix/a", false},
      {"not a url", false},
  };
  for (auto [url, allowed] : cases) {
    auto r = grants::check_url(allow, url);
    EXPECT_EQ(r.has_value(), allowed) << url;
    if (!allowed && !r) {
      EXPECT_EQ(r.error(), std::string("url not allowed on the configured scope: ") + url);
    }
  }
  // Unset service hosts allow nothing at all.
  auto unset = grants::http_allow_list("", "");
  EXPECT_FALSE(grants::check_url(unset, "https:///nevaroapi/api/superc/vendrix/a"));
  EXPECT_FALSE(grants::check_url(unset, "http://localhost/nevaroapi/api/plugin/v1/appVer/latest"));
}

TEST(ShellScope, ExecuteIsRefusedAndTheOpenerTakesOnlyAddresses) {
  EXPECT_EQ(grants::execute_refusal("sh"), "program not allowed on the configured shell scope: sh");
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/download", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:123456", true},
      {"https://", false},
      {"https:///etc/passwd", false},
      {"file:///etc/passwd", false},
      {"/home/user/Videos", false},
      {"--help", false},
      {"javascript:alert(1)", false},
      {"HTTPS://example.com", false},
      {" https://example.com", false},
  };
  for (auto [address, allowed] : cases) EXPECT_EQ(grants::opener_allows(address), allowed) << address;
}

}  // namespace
