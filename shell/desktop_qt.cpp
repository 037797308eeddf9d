// The desktop on Qt: window requests by label (carried out on the main
// thread, reads waiting for its answer), the application menu and the tray.
// Coroutines do not call these from a runtime thread: they hand the whole job
// to the main thread and await it (host/main_thread.hpp).
#include "shell/desktop_qt.hpp"

#include "shell/app.hpp"
#include "shell/web_window.hpp"

#include "common/log.hpp"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>

namespace shell {
namespace {

// Building a window with its web view can take seconds on a busy machine.
constexpr auto kMainThreadWait = std::chrono::seconds(30);
// Set when the event loop ends: nothing posted to it runs any more.
std::atomic<bool> g_loop_ended{false};

QString to_qstring(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

bool on_main_thread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Runs fn on the main thread and returns its answer; off the main thread it
// waits a bounded time, so a plain thread never hangs on an event loop that
// ended. Runtime threads await instead of waiting here.
template <class R>
R on_main(App& app, std::function<R()> fn, R fallback) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  app.run_on_main([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  const auto deadline = std::chrono::steady_clock::now() + kMainThreadWait;
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (g_loop_ended.load() || std::chrono::steady_clock::now() > deadline) return fallback;
  }
  return future.get();
}

using Result = std::expected<void, std::string>;

std::string not_found(std::string_view label) { return "window `" + std::string(label) + "` not found"; }

std::optional<host::Monitor> monitor_of(QScreen* screen) {
  if (!screen) return std::nullopt;
  const double dpr = screen->devicePixelRatio();
  const QRect g = screen->geometry();
  const QRect w = screen->availableGeometry();
  host::Monitor m;
  m.scale_factor = dpr;
  m.x = static_cast<std::int32_t>(std::lround(g.x() * dpr));
  m.y = static_cast<std::int32_t>(std::lround(g.y() * dpr));
  m.width = std::llround(g.width() * dpr);
  m.height = std::llround(g.height() * dpr);
  m.work_x = static_cast<std::int32_t>(std::lround(w.x() * dpr));
  m.work_y = static_cast<std::int32_t>(std::lround(w.y() * dpr));
  m.work_width = std::llround(w.width() * dpr);
  m.work_height = std::llround(w.height() * dpr);
  return m;
}

class QtWindows : public host::WindowSystem {
 public:
  explicit QtWindows(App& app) : app_(app) {}

  bool exists(std::string_view label) override {
    return on_main<bool>(app_, [this, l = std::string(label)] { return find(l) != nullptr; }, false);
  }

  Result create(const host::WindowSpec& spec) override {
    return on_main<Result>(
        app_,
        [this, spec]() -> Result {
          WindowConfig c;
          c.label = spec.label;
          c.url = spec.url;
          c.title = spec.title;
          c.width = spec.width;
          c.height = spec.height;
          c.min_width = spec.min_width;
          c.min_height = spec.min_height;
          c.resizable = spec.resizable;
          c.title_bar_overlay = spec.title_bar_overlay;
          c.hidden_title = spec.hidden_title;
          c.additional_browser_args = spec.additional_browser_args;
          c.visible = false;  // placed first, then shown
          auto made = app_.create_window(c);
          if (!made) return std::unexpected(made.error());
          auto* w = dynamic_cast<WebWindow*>(*made);
          if (!w) return {};
          if (spec.background) {
            const QColor color(spec.background->r, spec.background->g, spec.background->b, spec.background->a);
            QPalette pal = w->palette();
            pal.setColor(QPalette::Window, color);
            w->setPalette(pal);
            w->setAutoFillBackground(true);
            w->page()->setBackgroundColor(color);
          }
          w->fit_to_screen(spec.center);
          w->show();
          w->set_focus();
          return {};
        },
        std::unexpected(std::string("the main thread did not answer")));
  }

  Result show(std::string_view l) override { return act(l, [](WebWindow& w) { w.show(); }); }
  Result hide(std::string_view l) override { return act(l, [](WebWindow& w) { w.hide(); }); }
  Result set_focus(std::string_view l) override { return act(l, [](WebWindow& w) { w.set_focus(); }); }
  Result unminimize(std::string_view l) override {
    return act(l, [](WebWindow& w) {
      if (w.isMinimized()) w.setWindowState(w.windowState() & ~Qt::WindowMinimized);
    });
  }
  std::expected<bool, std::string> is_fullscreen(std::string_view l) override {
    return read<bool>(l, [](WebWindow& w) { return w.isFullScreen(); });
  }
  Result set_fullscreen(std::string_view l, bool on) override {
    return act(l, [on](WebWindow& w) { on ? w.showFullScreen() : w.showNormal(); });
  }
  Result set_always_on_top(std::string_view l, bool on) override {
    return act(l, [on](WebWindow& w) {
      const bool visible = w.isVisible();
      w.setWindowFlag(Qt::WindowStaysOnTopHint, on);
      if (visible) w.show();  // changing flags hides a window
    });
  }
  std::expected<double, std::string> scale_factor(std::string_view l) override {
    return read<double>(l, [](WebWindow& w) { return w.devicePixelRatioF(); });
  }
  std::expected<host::PhysicalSize, std::string> inner_size(std::string_view l) override {
    return read<host::PhysicalSize>(l, [](WebWindow& w) {
      const double d = w.devicePixelRatioF();
      return host::PhysicalSize{std::llround(w.width() * d), std::llround(w.height() * d)};
    });
  }
  std::expected<host::PhysicalSize, std::string> outer_size(std::string_view l) override {
    return read<host::PhysicalSize>(l, [](WebWindow& w) {
      const double d = w.devicePixelRatioF();
      const QRect f = w.frameGeometry();
      return host::PhysicalSize{std::llround(f.width() * d), std::llround(f.height() * d)};
    });
  }
  std::expected<host::PhysicalPosition, std::string> outer_position(std::string_view l) override {
    return read<host::PhysicalPosition>(l, [](WebWindow& w) {
      const double d = w.devicePixelRatioF();
      const QRect f = w.frameGeometry();
      return host::PhysicalPosition{static_cast<std::int32_t>(std::lround(f.x() * d)),
                              static_cast<std::int32_t>(std::lround(f.y() * d))};
    });
  }
  Result set_inner_size(std::string_view l, double width, double height) override {
    return act(l, [width, height](WebWindow& w) {
      w.resize(static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
    });
  }
  Result set_outer_position(std::string_view l, host::PhysicalPosition p) override {
    return act(l, [p](WebWindow& w) {
      const double d = w.devicePixelRatioF();
      w.move(static_cast<int>(std::lround(p.x / d)), static_cast<int>(std::lround(p.y / d)));
    });
  }
  std::optional<host::Monitor> current_monitor(std::string_view l) override {
    return on_main<std::optional<host::Monitor>>(
        app_,
        [this, l = std::string(l)]() -> std::optional<host::Monitor> {
          auto* w = find(l);
          return w ? monitor_of(w->screen()) : std::nullopt;
        },
        std::nullopt);
  }
  std::optional<host::Monitor> primary_monitor() override {
    return on_main<std::optional<host::Monitor>>(
        app_, [] { return monitor_of(QGuiApplication::primaryScreen()); }, std::nullopt);
  }
  double menu_bar_height() override {
    return on_main<double>(
        app_,
        [] {
          auto* s = QGuiApplication::primaryScreen();
          if (!s) return 0.0;
          return std::max(0.0, double(s->availableGeometry().top() - s->geometry().top()));
        },
        0.0);
  }
  Result open_devtools(std::string_view l) override {
    return act(l, [](WebWindow& w) {
      auto* tools = new QWebEngineView();
      tools->setAttribute(Qt::WA_DeleteOnClose);
      tools->setWindowTitle(QStringLiteral("Inspector - ") + w.windowTitle());
      w.page()->setDevToolsPage(tools->page());
      tools->resize(1000, 700);
      tools->show();
    });
  }
  void apply_main_chrome(std::string_view) override {
    // The content under a transparent title bar is the window manager's to
    // grant; X11 window managers draw their own frame, which we leave as it is.
  }
  Result apply_receiver_titlebar(std::string_view l) override {
    // The frame belongs to the window manager here; only the window's
    // presence is checked.
    return act(l, [](WebWindow&) {});
  }

 private:
  WebWindow* find(const std::string& label) { return dynamic_cast<WebWindow*>(app_.window(label)); }

  Result act(std::string_view label, std::function<void(WebWindow&)> fn) {
    return on_main<Result>(
        app_,
        [this, l = std::string(label), fn = std::move(fn)]() -> Result {
          auto* w = find(l);
          if (!w) return std::unexpected(not_found(l));
          fn(*w);
          return {};
        },
        std::unexpected(std::string("the main thread did not answer")));
  }

  template <class T>
  std::expected<T, std::string> read(std::string_view label, std::function<T(WebWindow&)> fn) {
    return on_main<std::expected<T, std::string>>(
        app_,
        [this, l = std::string(label), fn = std::move(fn)]() -> std::expected<T, std::string> {
          auto* w = find(l);
          if (!w) return std::unexpected(not_found(l));
          return fn(*w);
        },
        std::unexpected(std::string("the main thread did not answer")));
  }

  App& app_;
};

class QtItem : public host::MenuItemHandle {
 public:
  QtItem(App& app, QAction* action) : app_(app), action_(action) {}
  Result set_text(const std::string& t) override {
    return act([t](QAction& a) { a.setText(to_qstring(t)); });
  }
  Result set_enabled(bool e) override {
    return act([e](QAction& a) { a.setEnabled(e); });
  }
  Result set_checked(bool c) override {
    return act([c](QAction& a) { a.setChecked(c); });
  }

 private:
  Result act(std::function<void(QAction&)> fn) {
    return on_main<Result>(
        app_,
        [this, fn = std::move(fn)]() -> Result {
          if (!action_) return std::unexpected(std::string("the menu item no longer exists"));
          fn(*action_);
          return {};
        },
        std::unexpected(std::string("the main thread did not answer")));
  }
  App& app_;
  QPointer<QAction> action_;
};

QIcon icon_of(const std::vector<std::uint8_t>& rgba, int width, int height) {
  QImage image(rgba.data(), width, height, width * 4, QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(image.copy()));
}

class QtTrayIcon : public host::TrayIconHandle {
 public:
  QtTrayIcon(App& app, QSystemTrayIcon* icon) : app_(app), icon_(icon) {}
  Result set_icon(const std::vector<std::uint8_t>& rgba, int width, int height) override {
    if (width <= 0 || height <= 0 || rgba.size() != std::size_t(width) * std::size_t(height) * 4)
      return std::unexpected(std::string("invalid icon"));
    return on_main<Result>(
        app_,
        [this, rgba, width, height]() -> Result {
          if (!icon_) return std::unexpected(std::string("the tray icon no longer exists"));
          icon_->setIcon(icon_of(rgba, width, height));
          return {};
        },
        std::unexpected(std::string("the main thread did not answer")));
  }

 private:
  App& app_;
  QPointer<QSystemTrayIcon> icon_;
};

QKeySequence accelerator(const std::string& a) {
  QString s = to_qstring(a);
  s.replace(QStringLiteral("CmdOrCtrl"), QStringLiteral("Ctrl"));
  s.replace(QStringLiteral("CommandOrControl"), QStringLiteral("Ctrl"));
  return QKeySequence(s);
}

class QtMenus : public host::MenuSystem {
 public:
  explicit QtMenus(App& app) : app_(app), root_(std::make_unique<QObject>()) {}

  Result set_app_menu(const std::vector<host::MenuEntry>& submenus) override {
    // The menu bar of the main window stands in for the one at the top of the
    // screen: the desktop's global menu takes it where there is one, else it
    // is drawn in the window. It is reachable with or without a tray, and its
    // shortcuts work in every window.
    auto bar = std::make_unique<QMenuBar>();
    for (const auto& sub : submenus) {
      if (sub.kind != host::MenuEntry::Kind::Submenu) return std::unexpected(std::string("the app menu takes submenus"));
      QMenu* menu = bar->addMenu(to_qstring(sub.label));
      menu->setEnabled(sub.enabled);
      fill(*menu, sub.children);
    }
    if (auto* main = dynamic_cast<WebWindow*>(app_.window("main"))) {
      main->set_menu_bar(bar.get());
      bar_ = bar.release();  // the window's child now
    } else {
      owned_bar_ = std::move(bar);
      bar_ = owned_bar_.get();
    }
    return {};
  }

  std::expected<host::TrayHandles, std::string> create_tray(const std::vector<host::MenuEntry>& items,
                                                      const std::vector<std::uint8_t>& rgba, int width,
                                                      int height) override {
    host::TrayHandles out;
    tray_menu_ = std::make_unique<QMenu>();
    for (const auto& e : items) {
      QAction* a = add(*tray_menu_, e);
      if (a && !e.id.empty()) out.items[e.id] = std::make_shared<QtItem>(app_, a);
    }
    tray_ = new QSystemTrayIcon(root_.get());
    tray_->setIcon(icon_of(rgba, width, height));
    tray_->setContextMenu(tray_menu_.get());
    // A click opens the menu; the icon's own events are not used.
    QObject::connect(tray_, &QSystemTrayIcon::activated, tray_, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger && tray_menu_) tray_menu_->popup(QCursor::pos());
    });
    out.host_available = QSystemTrayIcon::isSystemTrayAvailable();
    if (out.host_available) tray_->show();
    out.icon = std::make_shared<QtTrayIcon>(app_, tray_);
    return out;
  }

  void on_menu_event(std::function<void(const std::string&)> handler) override { handler_ = std::move(handler); }

  ~QtMenus() override {
    tray_menu_.reset();
    owned_bar_.reset();
  }

 private:
  void fill(QMenu& menu, const std::vector<host::MenuEntry>& entries) {
    for (const auto& e : entries) add(menu, e);
  }

  QAction* add(QMenu& menu, const host::MenuEntry& e) {
    using K = host::MenuEntry::Kind;
    if (e.kind == K::Separator) {
      menu.addSeparator();
      return nullptr;
    }
    if (e.kind == K::Submenu) {
      QMenu* sub = menu.addMenu(to_qstring(e.label));
      sub->setEnabled(e.enabled);
      fill(*sub, e.children);
      return sub->menuAction();
    }
    // The services menu and hiding or showing other applications are macOS's
    // own; this desktop has nothing behind them, so they are not offered.
    if (e.kind == K::Predefined &&
        (e.predefined == "services" || e.predefined == "hide_others" || e.predefined == "show_all"))
      return nullptr;
    QAction* a = menu.addAction(to_qstring(e.label));
    a->setEnabled(e.enabled);
    if (e.kind == K::Check) {
      a->setCheckable(true);
      a->setChecked(e.checked);
    }
    if (!e.accelerator.empty()) {
      a->setShortcut(accelerator(e.accelerator));
      a->setShortcutContext(Qt::ApplicationShortcut);
      for (auto* w : app_.windows())
        if (auto* ww = dynamic_cast<WebWindow*>(w)) ww->addAction(a);
    }
    if (e.kind == K::Predefined) {
      const std::string what = e.predefined;
      QObject::connect(a, &QAction::triggered, a, [this, what] { predefined(what); });
    } else {
      const std::string id = e.id;
      QObject::connect(a, &QAction::triggered, a, [this, id] {
        if (handler_) handler_(id);
      });
    }
    return a;
  }

  // The platform's own actions.
  void predefined(const std::string& what) {
    auto* active = dynamic_cast<WebWindow*>(QApplication::activeWindow());
    if (what == "quit") {
      app_.request_exit(0);
    } else if (what == "hide") {
      for (auto* w : app_.windows()) w->hide();
    } else if (what == "minimize") {
      if (active) active->showMinimized();
    } else if (what == "close_window") {
      if (active) active->close();
    } else if (active) {
      static const std::map<std::string, QWebEnginePage::WebAction> kEdit = {
          {"undo", QWebEnginePage::Undo}, {"redo", QWebEnginePage::Redo},   {"cut", QWebEnginePage::Cut},
          {"copy", QWebEnginePage::Copy}, {"paste", QWebEnginePage::Paste}, {"select_all", QWebEnginePage::SelectAll}};
      if (auto it = kEdit.find(what); it != kEdit.end()) active->page()->triggerAction(it->second);
    }
  }

  App& app_;
  std::unique_ptr<QObject> root_;
  std::unique_ptr<QMenuBar> owned_bar_;  // only without a main window
  QPointer<QMenuBar> bar_;
  std::unique_ptr<QMenu> tray_menu_;
  QSystemTrayIcon* tray_ = nullptr;
  std::function<void(const std::string&)> handler_;
};

}  // namespace

std::unique_ptr<host::WindowSystem> make_window_system(App& app) {
  g_loop_ended = false;
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { g_loop_ended = true; });
  return std::make_unique<QtWindows>(app);
}
std::unique_ptr<host::MenuSystem> make_menu_system(App& app) { return std::make_unique<QtMenus>(app); }

}  // namespace shell
