#include "core/lifecycle.hpp"
#include "core/receiver_window.hpp"
#include "core/tray.hpp"
#include "core/tests/fake_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace core;
using Kind = MenuEntry::Kind;

namespace {

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::vector<std::uint8_t> icon32() {
  std::vector<std::uint8_t> px(32 * 32 * 4, 0);
  for (int i = 0; i < 32 * 32; ++i) {
    px[i * 4] = px[i * 4 + 1] = px[i * 4 + 2] = 255;
    px[i * 4 + 3] = i % 2 ? 255 : 0;
  }
  return px;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(host.fake_windows.create(main));
    host.fake_windows.get("main")->visible = false;
    ASSERT_TRUE(build_menus_and_tray(host, icon32(), 32, 32));
  }
  void click(const std::string& id) { host.fake_menus.handler(id); }
  fakes::FakeWindow& main() { return *host.fake_windows.get("main"); }
  fakes::FakeHost host{2};
};

}  // namespace

TEST(TrayIcon, GreyRendering) {
  const std::vector<std::uint8_t> in = {0,   0,   0,   0,   255, 255, 255, 255, 231, 231, 231, 255,
                                        200, 200, 200, 255, 255, 0,   0,   255, 255, 255, 255, 17};
  const std::vector<std::uint8_t> want = {220, 220, 220, 0,   80,  80,  80,  255, 80, 80, 80, 255,
                                          220, 220, 220, 255, 220, 220, 220, 255, 80, 80, 80, 17};
  EXPECT_EQ(grey_rendering(in), want);
}

TEST(TrayMenus, AppMenuAndTrayMenuLayout) {
  const auto app = app_menu();
  ASSERT_EQ(app.size(), 3u);
  EXPECT_EQ(app[0].label, "青禾投屏");
  EXPECT_EQ(app[1].label, "编辑");
  EXPECT_EQ(app[2].label, "窗口");
  ASSERT_EQ(app[0].children.size(), 11u);
  EXPECT_EQ(app[0].children[0].id, "menu_about");
  EXPECT_EQ(app[0].children[0].label, "关于青禾投屏");
  EXPECT_EQ(app[0].children[2].accelerator, "CmdOrCtrl+,");
  EXPECT_EQ(app[0].children[10].predefined, "quit");
  EXPECT_EQ(app[0].children[10].label, "退出青禾投屏");
  EXPECT_EQ(app[1].children.size(), 7u);
  EXPECT_EQ(app[2].children.size(), 3u);

  const auto tray = tray_menu(true);
  ASSERT_EQ(tray.size(), 15u);
  const char* ids[] = {"tray_show", "", "tray_mirror", "tray_tidelink_status", "", "tray_toggle_media",
                       "tray_settings", "tray_open_folder", "tray_autostart", "tray_app_settings",
                       "tray_media_addr_label", "tray_media_addr_value", "", "tray_website", "tray_quit"};
  for (std::size_t i = 0; i < tray.size(); ++i) {
    EXPECT_EQ(tray[i].id, ids[i]) << i;
    EXPECT_EQ(tray[i].kind == Kind::Separator, ids[i][0] == '\0') << i;
    EXPECT_TRUE(tray[i].accelerator.empty());
  }
  EXPECT_EQ(tray[3].label, "📱 手机投屏到电脑 · 未启动");
  EXPECT_EQ(tray[5].kind, Kind::Check);
  EXPECT_FALSE(tray[5].checked);
  EXPECT_EQ(tray[8].kind, Kind::Check);
  EXPECT_TRUE(tray[8].checked);
  EXPECT_FALSE(tray[10].enabled);
  EXPECT_FALSE(tray[11].enabled);
  EXPECT_EQ(tray[11].label, "(未运行)");
}

TEST_F(Tray, BuildShowsTheGreyIconAndHandsTheItemsOver) {
  EXPECT_EQ(host.fake_menus.tray_icon, grey_rendering(icon32()));
  auto& media = host.state<files::MediaServerState>();
  std::lock_guard lock(media.tray_mutex);
  ASSERT_TRUE(media.tray_context);
  const auto& tray = *media.tray_context;
  EXPECT_TRUE(tray.mirror && tray.autostart && tray.toggle_media && tray.tidelink_status);
  EXPECT_EQ(tray.icon_rgba, icon32());
  EXPECT_EQ(tray.grey_width, 32);
}

TEST(TrayBuild, BadIconAndLaunchAtLoginQuery) {
  fakes::FakeHost host{1};
  EXPECT_EQ(build_menus_and_tray(host, {1, 2, 3}, 32, 32).error(), "failed to load icon");
  fakes::FakeHost on{1};
  on.login.state = true;
  ASSERT_TRUE(build_menus_and_tray(on, icon32(), 32, 32));
  EXPECT_TRUE(on.fake_menus.items["tray_autostart"]->checked);
  fakes::FakeHost failing{1};
  failing.login.state.reset();
  ASSERT_TRUE(build_menus_and_tray(failing, icon32(), 32, 32));
  EXPECT_FALSE(failing.fake_menus.items["tray_autostart"]->checked);
}

TEST_F(Tray, MenuHandlerTable) {
  click("menu_settings");
  EXPECT_TRUE(main().visible && main().focused);
  click("tray_app_settings");
  EXPECT_EQ(host.count("open-settings"), 2u);
  click("tray_settings");
  click("toggle_mock_data");
  click("tray_mirror");
  click("tray_media_addr_value");  // nothing
  click("undo");                   // nothing
  auto events = host.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2].name, "navigate-to");
  EXPECT_EQ(events[2].payload, nlohmann::json("media-library"));
  EXPECT_EQ(events[3].name, "menu-event");
  EXPECT_EQ(events[3].payload, nlohmann::json("toggle_mock_data"));
  EXPECT_EQ(events[4].name, "tray-mirror-click");
  EXPECT_TRUE(events[4].payload.is_null());
  EXPECT_EQ(main().requests.back(), "focus");
  EXPECT_FALSE(host.exit_code);
  click("tray_quit");
  EXPECT_EQ(host.exit_code, 0);
}

TEST_F(Tray, WebsiteOpensOnlyWhenConfigured) {
  set_product_website("");
  click("menu_about");
  EXPECT_TRUE(host.spawned_programs().empty());
  set_product_website("example.test");
  click("tray_website");
  set_product_website("http://127.0.0.1:9/x");
  click("menu_about");
  set_product_website(std::nullopt);
  const auto spawned = host.spawned_programs();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[0], (std::vector<std::string>{"xdg-open", "https://example.test"}));
  EXPECT_EQ(spawned[1], (std::vector<std::string>{"xdg-open", "http://127.0.0.1:9/x"}));

  // The two items are disabled while there is nothing to open.
  auto website_items = [] {
    return std::pair{app_menu()[0].children[0].enabled, tray_menu(false)[13].enabled};
  };
  set_product_website("");
  EXPECT_EQ(website_items(), std::pair(false, false));
  set_product_website("example.test");
  EXPECT_EQ(website_items(), std::pair(true, true));
  set_product_website(std::nullopt);
}

TEST_F(Tray, AutostartItemTogglesAndReportsTheStateAskedFor) {
  click("tray_autostart");
  EXPECT_EQ(host.login.enables, 1);
  click("tray_autostart");
  EXPECT_EQ(host.login.disables, 1);
  auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload, nlohmann::json(true));
  EXPECT_EQ(events[1].payload, nlohmann::json(false));
  EXPECT_FALSE(host.fake_menus.items["tray_autostart"]->checked);  // the mark is the interface's to set
  host.login.state.reset();
  click("tray_autostart");
  EXPECT_EQ(host.events().size(), 2u);  // a failed query changes and pushes nothing
}

TEST_F(Tray, OpenFolderAndMediaToggleTasks) {
  click("tray_open_folder");
  ASSERT_TRUE(wait_for([&] { return host.count("navigate-to") == 1; }));
  click("tray_toggle_media");
  ASSERT_TRUE(wait_for([&] { return host.count("navigate-to") == 2; }));
  auto& media = host.state<files::MediaServerState>();
  {
    std::lock_guard lock(media.config_mutex);
    media.config = files::MediaServerConfig{"/srv/media dir", 0, std::nullopt, std::nullopt, {}, false};
  }
  click("tray_open_folder");
  ASSERT_TRUE(wait_for([&] { return !host.spawned_programs().empty(); }));
  EXPECT_EQ(host.spawned_programs()[0], (std::vector<std::string>{"xdg-open", "/srv/media dir"}));
  files::set_listen_address("127.0.0.1");
  click("tray_toggle_media");  // starts the media server with the held configuration
  ASSERT_TRUE(wait_for([&] { return host.count("media-server-status") == 1; }));
  EXPECT_TRUE(media.is_running());
  click("tray_toggle_media");  // and stops it
  ASSERT_TRUE(wait_for([&] { return host.count("media-server-status") == 2; }));
  EXPECT_FALSE(media.is_running());
  EXPECT_EQ(host.count("navigate-to"), 2u);
}

TEST_F(Tray, MediaToggleThatStartsNothingOpensTheMediaPageAndClearsItsMark) {
  auto& media = host.state<files::MediaServerState>();
  auto& mark = *host.fake_menus.items["tray_toggle_media"];
  {
    std::lock_guard lock(media.config_mutex);  // settings saved, but no folder chosen
    media.config = files::MediaServerConfig{"", 8296, std::nullopt, std::nullopt, {}, false};
  }
  mark.checked = true;  // as the click left it
  click("tray_toggle_media");
  ASSERT_TRUE(wait_for([&] { return host.count("navigate-to") == 1; }));
  EXPECT_FALSE(media.is_running());
  EXPECT_FALSE(mark.checked);
  EXPECT_TRUE(main().visible);
}

TEST_F(Tray, TrayCommandsChangeOnlyTheirItems) {
  auto& media = host.state<files::MediaServerState>();
  ASSERT_TRUE(set_tray_mirror_text(media, ""));
  EXPECT_EQ(host.fake_menus.items["tray_mirror"]->text, "");
  ASSERT_TRUE(set_tray_autostart(media, true));
  EXPECT_TRUE(host.fake_menus.items["tray_autostart"]->checked);
  EXPECT_EQ(host.login.enables, 0);
  files::MediaServerState empty;  // before the tray exists both do nothing
  EXPECT_TRUE(set_tray_mirror_text(empty, "x"));
  EXPECT_TRUE(set_tray_autostart(empty, true));
}

TEST_F(Tray, PhoneStatusItemOpensTheHiddenWindow) {
  RECEIVER_WINDOW_SUPPRESSED = true;
  click("tray_tidelink_status");
  EXPECT_TRUE(host.fake_windows.exists(kReceiverWindow));
  EXPECT_FALSE(RECEIVER_WINDOW_SUPPRESSED);
}

TEST(Lifecycle, SetupShowsMainUnlessAutostart) {
  for (bool autostart : {false, true}) {
    fakes::FakeHost host{1};
    host.login.state = true;
    if (autostart) host.argv = {"--autostart"};
    WindowSpec main;
    main.label = "main";
    ASSERT_TRUE(host.fake_windows.create(main));
    host.fake_windows.get("main")->visible = false;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(setup(host, icon32(), 32, 32));
    const auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.fake_windows.get("main")->visible, !autostart);
    EXPECT_EQ(out.find("[MediaServer] Launched with --autostart, keeping window hidden.\n") != std::string::npos,
              autostart);
    EXPECT_EQ(host.login.enables, autostart ? 0 : 1);  // the entry is refreshed only without --autostart
  }
}

TEST(Lifecycle, SetupWithoutMainAndFailingTray) {
  fakes::FakeHost host{1};
  EXPECT_TRUE(setup(host, icon32(), 32, 32));  // no main window: skipped silently
  fakes::FakeHost bad{1};
  EXPECT_EQ(setup(bad, {}, 0, 0).error(), "failed to load icon");
}

TEST(Lifecycle, ClosingMainHidesAndClosingThePhoneWindowSuppresses) {
  fakes::FakeHost host{1};
  for (const char* label : {"main", "phone-receiver-window", "tv-console"}) {
    WindowSpec s;
    s.label = label;
    ASSERT_TRUE(host.fake_windows.create(s));
  }
  RECEIVER_WINDOW_SUPPRESSED = false;
  EXPECT_TRUE(on_close_requested(host, "main"));
  EXPECT_FALSE(host.fake_windows.get("main")->visible);
  EXPECT_TRUE(on_close_requested(host, "phone-receiver-window"));
  EXPECT_FALSE(host.fake_windows.get("phone-receiver-window")->visible);
  EXPECT_TRUE(RECEIVER_WINDOW_SUPPRESSED);
  EXPECT_FALSE(on_close_requested(host, "tv-console"));
  host.fake_windows.get("main")->minimized = true;
  on_second_launch(host);
  EXPECT_EQ(host.fake_windows.get("main")->requests,
            (std::vector<std::string>{"create", "hide", "unminimize", "show", "focus"}));
}
