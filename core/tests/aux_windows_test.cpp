#include "core/aux_windows.hpp"
#include "core/receiver_window.hpp"
#include "core/tests/fake_host.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace core;

TEST(AuxWindows, Base64UrlWithoutPadding) {
  EXPECT_EQ(base64url("abc"), "YWJj");
  EXPECT_EQ(base64url("ab"), "YWI");
  EXPECT_EQ(base64url("a"), "YQ");
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  EXPECT_EQ(kWebViewArgs.size(), 95u);
}

TEST(AuxWindows, TvConsoleIsBuiltOnceThenOnlyFocused) {
  fakes::FakeHost host{1};
  ASSERT_TRUE(create_tv_window(host));
  auto* w = host.fake_windows.get("tv-console");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.url, "index.html#/tv");
  EXPECT_EQ(w->spec.title, "电视控制台");
  EXPECT_EQ(w->spec.width, 1020);
  EXPECT_EQ(w->spec.height, 768);
  EXPECT_EQ(w->spec.min_width, 800);
  EXPECT_TRUE(w->spec.center && w->spec.title_bar_overlay && w->spec.hidden_title);
  w->minimized = true;
  w->requests.clear();
  ASSERT_TRUE(create_tv_window(host));
  EXPECT_EQ(w->requests, std::vector<std::string>{"focus"});
  EXPECT_TRUE(w->minimized);
  host.fake_windows.windows.clear();
  host.fake_windows.refuse_create = "invalid setting";
  EXPECT_EQ(create_tv_window(host).error(), "invalid setting");
}

TEST(AuxWindows, FileBrowserUrlAndRetarget) {
  fakes::FakeHost host{1};
  ASSERT_TRUE(create_file_browser_window(host, std::string("abc")));
  auto* w = host.fake_windows.get("file-browser-window");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.url, "index.html#/file-browser?payload=YWJj");
  EXPECT_EQ(w->spec.title, "文件管理");
  EXPECT_EQ(host.count("file-browser-open-target"), 0u);
  w->requests.clear();
  ASSERT_TRUE(create_file_browser_window(host, std::string("abc")));
  EXPECT_EQ(w->requests, (std::vector<std::string>{"show", "focus"}));
  auto events = host.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "file-browser-open-target");
  EXPECT_EQ(events[0].payload, nlohmann::json("abc"));
  ASSERT_TRUE(create_file_browser_window(host, std::nullopt));
  EXPECT_EQ(host.count("file-browser-open-target"), 1u);
  EXPECT_EQ(file_browser_window_spec(std::nullopt).url, "index.html#/file-browser");
  EXPECT_EQ(file_browser_window_spec(std::string("ab")).url, "index.html#/file-browser?payload=YWI");
}

TEST(AuxWindows, PhoneWindowIsBuiltSizedAndPlaced) {
  fakes::FakeHost host{1};
  RECEIVER_WINDOW_SUPPRESSED = false;
  RECEIVER_KEYS_VISIBLE = RECEIVER_LANDSCAPE = RECEIVER_VERTICAL_FULLSCREEN = true;
  ASSERT_TRUE(create_phone_receiver_window(host));
  auto* w = host.fake_windows.get(kReceiverWindow);
  ASSERT_TRUE(w);
  EXPECT_FALSE(RECEIVER_KEYS_VISIBLE || RECEIVER_LANDSCAPE || RECEIVER_VERTICAL_FULLSCREEN);
  EXPECT_EQ(w->spec.width, 436);
  EXPECT_EQ(w->spec.height, 980);
  EXPECT_EQ(w->spec.url, "index.html#/phone-receiver");
  EXPECT_EQ(w->spec.title, "手机投屏到电脑");
  EXPECT_EQ(w->spec.min_width, 300);
  EXPECT_EQ(w->spec.min_height, 420);
  ASSERT_TRUE(w->spec.background);
  EXPECT_EQ(w->spec.background->r, 26);
  EXPECT_EQ(w->spec.background->b, 33);
  // Centred in the work area, 30 physical pixels below its top.
  EXPECT_EQ(w->pos.x, (1920 - 436) / 2);
  EXPECT_EQ(w->pos.y, 30);
  EXPECT_EQ(host.count("receiver-window-shown"), 0u);
  host.drain_main();  // the title-bar step is queued on the main thread
  EXPECT_EQ(w->requests.back(), "titlebar");
}

TEST(AuxWindows, PhoneWindowSuppressionAndReturn) {
  fakes::FakeHost host{1};
  RECEIVER_WINDOW_SUPPRESSED = true;
  ASSERT_TRUE(open_phone_receiver_window(host, false));
  EXPECT_FALSE(host.fake_windows.exists(kReceiverWindow));  // skipped: the user hid it
  ASSERT_TRUE(open_phone_receiver_window(host, true));
  EXPECT_FALSE(RECEIVER_WINDOW_SUPPRESSED);
  auto* w = host.fake_windows.get(kReceiverWindow);
  ASSERT_TRUE(w);
  w->minimized = true;
  w->visible = false;
  w->requests.clear();
  ASSERT_TRUE(open_phone_receiver_window(host, false));
  EXPECT_EQ(w->requests, (std::vector<std::string>{"unminimize", "show", "focus"}));
  // The receiver's background restart may emit its own events meanwhile.
  auto events = host.events();
  std::erase_if(events, [](const auto& e) { return e.name != "receiver-window-shown"; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "phone-receiver-window");
  EXPECT_EQ(events[0].name, "receiver-window-shown");
  EXPECT_TRUE(events[0].payload.is_null());
}

TEST(AuxWindows, MainDevtools) {
  fakes::FakeHost host{1};
  EXPECT_EQ(open_main_devtools(host).error(), "未找到主窗口");
  WindowSpec main;
  main.label = "main";
  ASSERT_TRUE(host.fake_windows.create(main));
  EXPECT_TRUE(open_main_devtools(host));
  EXPECT_EQ(host.fake_windows.get("main")->requests.back(), "devtools");
}
