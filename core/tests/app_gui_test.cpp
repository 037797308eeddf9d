// The whole program under a private X server: started with --autostart, its
// main window hides on close, commands reach real windows, and the tray's
// quit item ends it with 0 after the exit notes.
#include "core/app_run.hpp"
#include "core/commands.hpp"
#include "core/tests/loopback_exchange.hpp"
#include "core/receiver_window.hpp"
#include "core/tray.hpp"

#include "shell/app.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/page_eval.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace core;

namespace {

using test_support::read_file;

fs::path fresh_home() {
  char tmpl[] = "/tmp/qv-app-XXXXXX";
  fs::path home = mkdtemp(tmpl);
  setenv("HOME", home.c_str(), 1);
  for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) unsetenv(v);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  return home;
}

// The same text drawn twice gives the same image, and a missing glyph is the
// same box for every character: two different characters that draw alike
// (or draw nothing) mean the font is missing.
bool draws_distinct(const QFont& base, const QString& a, const QString& b) {
  QFont font = base;
  font.setPixelSize(40);
  auto draw = [&](const QString& text) {
    QImage img(96, 96, QImage::Format_ARGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(img.rect(), Qt::AlignCenter, text);
    return img;
  };
  QImage blank(96, 96, QImage::Format_ARGB32);
  blank.fill(Qt::white);
  const auto x = draw(a), y = draw(b);
  return x != y && x != blank && y != blank;
}

fs::path screenshot_dir() {
  const char* d = std::getenv("QV_SCREENSHOT_DIR");
  fs::path dir = d ? d : fs::temp_directory_path() / "qv-screenshots";
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(AppGui, AutostartCloseCommandsAndTrayQuit) {
  const auto home = fresh_home();
  static char arg0[] = "quorvane-desktop", arg1[] = "--autostart";
  static char* argv[] = {arg0, arg1, nullptr};
  int argc = 2;

  ::testing::internal::CaptureStdout();
  auto application = start(argc, argv);
  Host& host = application->host();
  auto& windows = host.windows();
  ASSERT_TRUE(windows.exists("main"));
  EXPECT_TRUE(windows.exists("main"));

  struct Seen {
    bool main_hidden_at_start = false, main_kept_after_close = false, main_hidden_after_close = false;
    bool tv_created = false;
    bool runtime_free_while_main_busy = false;
    int browser_replies = 0;
    std::string phone_state_error;
    std::optional<PhysicalPosition> phone_pos;
    std::optional<PhysicalSize> phone_outer;
    std::optional<Monitor> monitor;
    std::string page_keys;
  } seen;

  auto* main = application->app().window("main");
  ASSERT_TRUE(main);
  seen.main_hidden_at_start = !main->is_visible();

  // The tray menu and the main window as a person sees them, kept for review;
  // the menu's Chinese text and the interface's emoji must have real glyphs.
  struct Shots {
    bool menu_found = false, menu_cjk = false, emoji = false, cjk_font = false;
    bool main_saved = false;
  } shots;
  auto shoot_then_quit = [&] {
    const auto dir = screenshot_dir();
    shots.cjk_font = !QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty();
    for (auto* w : QApplication::topLevelWidgets()) {
      auto* menu = qobject_cast<QMenu*>(w);
      // The tray's own menu: the one that ends with the quit item.
      if (!menu || menu->actions().isEmpty() || menu->actions().back()->text() != QStringLiteral("退出青禾投屏"))
        continue;
      shots.menu_found = true;
      menu->adjustSize();
      menu->grab().save(QString::fromStdString((dir / "tray-menu.png").string()));
      shots.menu_cjk = draws_distinct(menu->font(), QStringLiteral("投"), QStringLiteral("屏"));
      shots.emoji = draws_distinct(menu->font(), QString::fromUtf8("✅"), QString::fromUtf8("📱"));
    }
    auto* main_widget = dynamic_cast<QWidget*>(application->app().window("main"));
    if (main_widget) main_widget->show();
    QTimer::singleShot(4000, [&, dir, main_widget] {
      // From the X server, not QWidget::grab: the web view draws outside the widget tree.
      if (main_widget)
        shots.main_saved = QGuiApplication::primaryScreen()
                               ->grabWindow(main_widget->winId())
                               .save(QString::fromStdString((dir / "main-window.png").string()));
      handle_menu_event(host, "tray_quit");
    });
  };

  host.run_on_main([&] {
    // More window commands than the runtime has threads, then a main thread
    // kept busy: the runtime still serves a loopback exchange, because the
    // commands await the main thread instead of holding a runtime thread.
    const unsigned commands = std::max(2u, std::thread::hardware_concurrency()) + 2;
    for (unsigned i = 0; i < commands; ++i)
      commands::dispatch(host, "create_file_browser_window", nlohmann::json::object(), false,
                         [&](const commands::Outcome& o) { seen.browser_replies += o.has_value(); });
    auto exchange = boost::asio::co_spawn(host.executor(), test_support::loopback_round_trip(), boost::asio::use_future);
    seen.runtime_free_while_main_busy = exchange.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                                        exchange.get() == "pong";
  });
  host.run_on_main([&] {
    // A reply crosses the web channel to the page with its record's key order.
    auto* page = application->app().window("main");
    if (qvtest::wait_for(page, "window.__CORVEL_INTERNALS__")) {
      qvtest::eval(page, "__CORVEL_INTERNALS__.invoke('get_native_webrtc_boot_policy')"
                         ".then(r => window.__keys = Object.keys(r).join(), e => window.__keys = 'error ' + e); 1");
      if (qvtest::wait_for(page, "window.__keys", 10000))
        seen.page_keys = qvtest::eval(page, "window.__keys").toString().toStdString();
    }
    application->app().window("main")->close();
    seen.main_kept_after_close = windows.exists("main");
    seen.main_hidden_after_close = !application->app().window("main")->is_visible();
    auto sync = [&](const char* name) {
      std::string error;
      commands::dispatch(host, name, nlohmann::json::object(), false,
                         [&](const commands::Outcome& o) { error = o ? "" : o.error(); });
      return error;
    };
    seen.phone_state_error = sync("get_receiver_window_state");
    // An async command builds a window from a worker thread.
    commands::dispatch(host, "create_tv_window", nlohmann::json::object(), false, [&](const commands::Outcome& o) {
      seen.tv_created = o.has_value() && windows.exists("tv-console");
      commands::dispatch(host, "create_phone_receiver_window", nlohmann::json::object(), false,
                         [&](const commands::Outcome&) {
                           host.run_on_main([&] {
                             seen.phone_pos = windows.outer_position(kReceiverWindow).value_or(PhysicalPosition{-1, -1});
                             seen.phone_outer = windows.outer_size(kReceiverWindow).value_or(PhysicalSize{});
                             seen.monitor = windows.primary_monitor();
                             shoot_then_quit();
                           });
                         });
    });
  });
  const int code = application->exec();
  application.reset();
  const auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.page_keys, "native_allowed,preferred_protocol,strategy_id,risk_level,reason");
  EXPECT_TRUE(seen.main_hidden_at_start);
  EXPECT_TRUE(seen.main_kept_after_close);
  EXPECT_TRUE(seen.main_hidden_after_close);
  EXPECT_EQ(seen.phone_state_error, "phone receiver window is not available");
  EXPECT_TRUE(seen.tv_created);
  EXPECT_TRUE(seen.runtime_free_while_main_busy);
  EXPECT_EQ(seen.browser_replies, int(std::max(2u, std::thread::hardware_concurrency()) + 2));
  EXPECT_TRUE(shots.cjk_font) << "no Simplified Chinese font (fonts-noto-cjk)";
  EXPECT_TRUE(shots.menu_found);
  EXPECT_TRUE(shots.menu_cjk) << "the tray menu's Chinese text is drawn as boxes";
  EXPECT_TRUE(shots.emoji) << "emoji are drawn as boxes (fonts-noto-color-emoji)";
  EXPECT_TRUE(shots.main_saved);
  ASSERT_TRUE(seen.phone_pos && seen.phone_outer && seen.monitor);
  EXPECT_EQ(seen.phone_pos->y, seen.monitor->work_y + 30);
  EXPECT_NEAR(seen.phone_pos->x,
              seen.monitor->work_x + (seen.monitor->work_width - seen.phone_outer->width) / 2.0, 1.0);
  EXPECT_NE(out.find("[MediaServer] Launched with --autostart, keeping window hidden.\n"), std::string::npos);

  // The runtime record ends on the exit itself, after the quit item's and the request's notes.
  const auto record = nlohmann::json::parse(
      read_file(home / ".local/state/tv.brellin.tessaly.cast.pc/logs/runtime_state.json"), nullptr, false);
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record.value("status", ""), "clean_exit");
  EXPECT_EQ(record.value("note", ""), "application_exit");
  fs::remove_all(home);
}
