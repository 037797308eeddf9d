// The application menu on a desktop without a system tray (the private X
// server has none): it sits in the main window's menu bar, above the page, and
// each of its own items acts from there: about opens the website with the
// desktop's opener, settings brings the hidden window back with the settings
// dialog, quit ends the program with 0.
#include "core/app_run.hpp"

#include "shell/app.hpp"
#include "shell/web_window.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/page_eval.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QElapsedTimer>
#include <QTimer>
#include <QWebEngineView>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> labels(QMenu* menu) {
  std::vector<std::string> out;
  for (auto* a : menu->actions())
    if (!a->isSeparator()) out.push_back(a->text().toStdString());
  return out;
}

QAction* action(QMenuBar* bar, const QString& menu, const QString& item) {
  for (auto* m : bar->actions()) {
    if (m->text() != menu || !m->menu()) continue;
    for (auto* a : m->menu()->actions())
      if (a->text() == item) return a;
  }
  return nullptr;
}

}  // namespace

TEST(AppMenu, ReachableInTheMainWindowWithoutATray) {
  char tmpl[] = "/tmp/qv-menu-XXXXXX";
  const fs::path home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  // The desktop's opener, replaced by one that notes what it was asked to open.
  const auto bin = home / "bin";
  fs::create_directories(bin);
  const auto opened = home / "opened.txt";
  {
    std::ofstream f(bin / "xdg-open");
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << opened.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  setenv("QV_WEBSITE_HOST", "www.example.com", 1);

  static char arg0[] = "quorvane-desktop";
  static char* argv[] = {arg0, nullptr};
  int argc = 1;
  auto application = core::start(argc, argv);
  ASSERT_TRUE(application);

  struct Seen {
    bool tray_host = true, bar_in_window = false, bar_above_page = false;
    int page_height = 0, room = 0;
    std::vector<std::string> menus, app_items, edit_items, window_items;
    std::string opened;
    bool shown_by_settings = false, settings_dialog = false;
  } seen;
  seen.tray_host = QSystemTrayIcon::isSystemTrayAvailable();

  auto* main = dynamic_cast<shell::WebWindow*>(application->app().window("main"));
  ASSERT_TRUE(main);
  auto* bar = main->menu_bar();
  ASSERT_TRUE(bar);
  for (auto* m : bar->actions()) {
    seen.menus.push_back(m->text().toStdString());
    if (!m->menu()) continue;
    auto items = labels(m->menu());
    if (m->text() == "青禾投屏") seen.app_items = items;
    if (m->text() == "编辑") seen.edit_items = items;
    if (m->text() == "窗口") seen.window_items = items;
  }

  QTimer::singleShot(0, [&] {
    main->show();
    if (!qvtest::wait_for(main, "document.querySelector('[data-testid=footer-settings]')", 60000)) {
      application->app().request_exit(3);
      return;
    }
    seen.bar_in_window = bar->isVisible() && !bar->isNativeMenuBar();
    seen.bar_above_page = bar->geometry().bottom() < main->view()->geometry().top();
    seen.page_height = main->view()->height();
    seen.room = main->screen()->availableGeometry().height() - bar->height();

    action(bar, "青禾投屏", "关于青禾投屏")->trigger();
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 20000 && test_support::read_file(opened).empty()) qvtest::pump(100);
    seen.opened = test_support::read_file(opened);

    main->close();  // hides: the program stays, with no tray to bring it back
    qvtest::pump(300);
    // Until the page has subscribed to the event, a push reaches nobody: ask again.
    for (int i = 0; i < 20 && !seen.settings_dialog; ++i) {
      action(bar, "青禾投屏", "设置")->trigger();
      qvtest::pump(100);
      seen.shown_by_settings = main->isVisible();
      seen.settings_dialog = qvtest::wait_for(main, "document.querySelector('[data-testid=settings-modal]')", 1000);
    }
    action(bar, "青禾投屏", "退出青禾投屏")->trigger();
  });
  const int code = application->exec();
  application.reset();

  EXPECT_FALSE(seen.tray_host) << "this test is about a desktop without a tray";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.menus, (std::vector<std::string>{"青禾投屏", "编辑", "窗口"}));
  // macOS's services and hiding of other applications have nothing behind them here.
  EXPECT_EQ(seen.app_items, (std::vector<std::string>{"关于青禾投屏", "设置", "隐藏青禾投屏", "退出青禾投屏"}));
  EXPECT_EQ(seen.edit_items, (std::vector<std::string>{"撤销", "重做", "剪切", "复制", "粘贴", "全选"}));
  EXPECT_EQ(seen.window_items, (std::vector<std::string>{"最小化", "关闭"}));
  EXPECT_TRUE(seen.bar_in_window);
  EXPECT_TRUE(seen.bar_above_page);
  // The page keeps its height below the bar where the screen has room for it
  // and a title bar; on a smaller screen the window is made to fit instead.
  if (seen.room >= 670 + 40) EXPECT_EQ(seen.page_height, 670) << "the page keeps its height below the menu bar";
  else EXPECT_LE(seen.page_height + 40, seen.room);
  EXPECT_EQ(seen.opened, "https://www.example.com\n");
  EXPECT_TRUE(seen.shown_by_settings);
  EXPECT_TRUE(seen.settings_dialog);
  fs::remove_all(home);
}
