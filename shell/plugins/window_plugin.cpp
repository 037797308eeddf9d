#include "shell/plugins/window_plugin.hpp"

#include "shell/plugins/args.hpp"

#include <QApplication>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <cmath>

namespace shell::plugins {
namespace {

using nlohmann::json;

json size_json(QSize s, double scale) {
  return {{"width", std::lround(s.width() * scale)}, {"height", std::lround(s.height() * scale)}};
}
json pos_json(QPoint p, double scale) { return {{"x", std::lround(p.x() * scale)}, {"y", std::lround(p.y() * scale)}}; }

json monitor_json(const QScreen* s) {
  if (!s) return nullptr;
  const double k = s->devicePixelRatio();
  const auto g = s->geometry();
  const auto a = s->availableGeometry();
  return {{"name", s->name().toStdString()},
          {"scaleFactor", k},
          {"position", pos_json(g.topLeft(), k)},
          {"size", size_json(g.size(), k)},
          {"workArea", {{"position", pos_json(a.topLeft(), k)}, {"size", size_json(a.size(), k)}}}};
}

std::vector<std::string> local_paths(const QMimeData* mime) {
  std::vector<std::string> out;
  if (!mime) return out;
  for (const auto& url : mime->urls())
    if (url.isLocalFile()) out.push_back(url.toLocalFile().toStdString());
  return out;
}

// Reports files dragged over a window's web view to its page, as paths, and
// leaves the page's own drag-and-drop events untouched.
class DropWatcher : public QObject {
 public:
  DropWatcher(App* app, std::string label, QObject* parent) : QObject(parent), app_(app), label_(std::move(label)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    auto* w = qobject_cast<QWidget*>(watched);
    auto at = [&](QPointF p) {
      const double k = w ? w->devicePixelRatioF() : 1.0;
      return json{{"x", std::lround(p.x() * k)}, {"y", std::lround(p.y() * k)}};
    };
    switch (e->type()) {
      case QEvent::DragEnter: {
        auto* d = static_cast<QDragEnterEvent*>(e);
        auto paths = local_paths(d->mimeData());
        if (!paths.empty()) app_->emit_to(label_, "corvel://drag-enter", {{"paths", paths}, {"position", at(d->position())}});
        break;
      }
      case QEvent::DragMove: {
        auto* d = static_cast<QDragMoveEvent*>(e);
        if (d->mimeData() && d->mimeData()->hasUrls())
          app_->emit_to(label_, "corvel://drag-over", {{"position", at(d->position())}});
        break;
      }
      case QEvent::DragLeave:
        app_->emit_to(label_, "corvel://drag-leave", nullptr);
        break;
      case QEvent::Drop: {
        auto* d = static_cast<QDropEvent*>(e);
        auto paths = local_paths(d->mimeData());
        if (!paths.empty()) app_->emit_to(label_, "corvel://drag-drop", {{"paths", paths}, {"position", at(d->position())}});
        break;
      }
      default:
        break;
    }
    return false;
  }

 private:
  App* app_;
  std::string label_;
};

}  // namespace

struct WindowPlugin::Shared {
  App* app = nullptr;

  // The engine creates its render widget late and may replace it: every
  // child widget not yet watched gets the window's one watcher.
  void watch_drops(Window& window) {
    auto* widget = dynamic_cast<QWidget*>(&window);
    if (!app || !widget) return;
    QObject* watcher = widget->findChild<QObject*>(QStringLiteral("qv-drop-watcher"), Qt::FindDirectChildrenOnly);
    if (!watcher) {
      watcher = new DropWatcher(app, window.label(), widget);
      watcher->setObjectName(QStringLiteral("qv-drop-watcher"));
    }
    for (auto* child : widget->findChildren<QWidget*>()) {
      if (child->property("qv_drop_watched").toBool()) continue;
      child->setProperty("qv_drop_watched", true);
      child->installEventFilter(watcher);
    }
  }
};

WindowPlugin::WindowPlugin() : shared_(std::make_shared<Shared>()) {}
WindowPlugin::~WindowPlugin() = default;

std::expected<void, std::string> WindowPlugin::setup(App& app) {
  shared_->app = &app;
  return {};
}

WindowEventHandler WindowPlugin::notifier() {
  return [shared = shared_](Window& window, WindowEvent& e) {
    App* app = shared->app;
    auto* widget = dynamic_cast<QWidget*>(&window);
    if (!app || !widget) return;
    const double k = widget->devicePixelRatioF();
    switch (e.kind) {
      case WindowEventKind::Focused:
        shared->watch_drops(window);  // the render widget exists once the page is shown
        app->emit_to(window.label(), "corvel://focus", true);
        break;
      case WindowEventKind::Blurred: app->emit_to(window.label(), "corvel://focus", false); break;
      case WindowEventKind::Resized:
        shared->watch_drops(window);
        app->emit_to(window.label(), "corvel://resize", size_json(widget->size(), k));
        break;
      case WindowEventKind::Moved:
        app->emit_to(window.label(), "corvel://move", pos_json(widget->pos(), k)); break;
      default: break;
    }
  };
}

bool WindowPlugin::handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) {
  App* app = shared_->app;
  if (!app) return false;
  const auto& a = request.args;
  auto fail = [&](const std::string& e) { responder.reject(e); return true; };

  if (cmd == "get_all_windows") {
    auto out = json::array();
    for (auto* w : app->windows()) out.push_back(w->label());
    responder.resolve(out);
    return true;
  }
  if (cmd == "primary_monitor") {
    responder.resolve(monitor_json(QGuiApplication::primaryScreen()));
    return true;
  }
  if (cmd == "available_monitors") {
    auto out = json::array();
    for (auto* s : QGuiApplication::screens()) out.push_back(monitor_json(s));
    responder.resolve(out);
    return true;
  }
  if (cmd == "cursor_position") {
    auto* s = QGuiApplication::screenAt(QCursor::pos());
    responder.resolve(pos_json(QCursor::pos(), s ? s->devicePixelRatio() : 1.0));
    return true;
  }

  static constexpr std::string_view kPerWindow[] = {
      "show", "hide", "close", "set_focus", "minimize", "maximize", "unmaximize", "internal_toggle_maximize",
      "is_maximized", "is_minimized", "is_visible", "is_focused", "is_fullscreen", "is_resizable", "is_decorated",
      "is_maximizable", "is_minimizable", "is_closable", "is_enabled", "is_always_on_top", "set_fullscreen",
      "set_size", "set_position", "inner_size", "outer_size", "inner_position", "outer_position", "scale_factor",
      "current_monitor", "start_dragging", "title", "theme"};
  if (std::find(std::begin(kPerWindow), std::end(kPerWindow), cmd) == std::end(kPerWindow)) return false;

  auto label = args::opt_text(a, cmd, "label");
  if (!label) return fail(label.error());
  const std::string target = label->value_or(request.window_label);
  Window* window = app->window(target);
  auto* w = dynamic_cast<QWidget*>(window);
  if (!window || !w) return fail("window not found: " + target);
  const double k = w->devicePixelRatioF();

  if (cmd == "show") window->show();
  else if (cmd == "hide") window->hide();
  else if (cmd == "close") window->close();
  else if (cmd == "set_focus") window->set_focus();
  else if (cmd == "minimize") w->showMinimized();
  else if (cmd == "maximize") w->showMaximized();
  else if (cmd == "unmaximize") w->showNormal();
  else if (cmd == "internal_toggle_maximize") w->isMaximized() ? w->showNormal() : w->showMaximized();
  else if (cmd == "start_dragging") {
    if (auto* handle = w->windowHandle(); !handle || !handle->startSystemMove())
      return fail("the window system does not support moving this window");
  } else if (cmd == "set_fullscreen") {
    auto on = args::flag(a, cmd, "value", false);
    if (!on) return fail(on.error());
    *on ? w->showFullScreen() : w->showNormal();
  } else if (cmd == "set_size" || cmd == "set_position") {
    // {value: {width, height}} in logical points; {value: {x, y}} in physical pixels.
    const auto& v = args::object_or_empty(a, "value");
    const char* ka = cmd == "set_size" ? "width" : "x";
    const char* kb = cmd == "set_size" ? "height" : "y";
    if (!v.contains(ka) || !v.contains(kb) || !v[ka].is_number() || !v[kb].is_number())
      return fail(args::invalid(cmd, "value", std::string("expected {") + ka + ", " + kb + "}"));
    double x = v[ka].get<double>(), y = v[kb].get<double>();
    if (!std::isfinite(x) || !std::isfinite(y) || (cmd == "set_size" && (x <= 0 || y <= 0)))
      return fail(args::invalid(cmd, "value", "out of range"));
    if (cmd == "set_size") window->set_size({x, y});
    else w->move(static_cast<int>(std::lround(x / k)), static_cast<int>(std::lround(y / k)));
  } else {
    json out;
    if (cmd == "is_maximized") out = w->isMaximized();
    else if (cmd == "is_minimized") out = w->isMinimized();
    else if (cmd == "is_visible") out = window->is_visible();
    else if (cmd == "is_focused") out = w->isActiveWindow();
    else if (cmd == "is_fullscreen") out = w->isFullScreen();
    else if (cmd == "is_resizable") out = w->minimumSize() != w->maximumSize();
    else if (cmd == "is_decorated") out = !w->windowFlags().testFlag(Qt::FramelessWindowHint);
    else if (cmd == "is_maximizable") out = w->windowFlags().testFlag(Qt::WindowMaximizeButtonHint);
    else if (cmd == "is_minimizable") out = w->windowFlags().testFlag(Qt::WindowMinimizeButtonHint);
    else if (cmd == "is_closable") out = w->windowFlags().testFlag(Qt::WindowCloseButtonHint);
    else if (cmd == "is_enabled") out = w->isEnabled();
    else if (cmd == "is_always_on_top") out = w->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    else if (cmd == "inner_size") out = size_json(w->size(), k);
    else if (cmd == "outer_size") out = size_json(w->frameGeometry().size(), k);
    else if (cmd == "inner_position") out = pos_json(w->geometry().topLeft(), k);
    else if (cmd == "outer_position") out = pos_json(w->frameGeometry().topLeft(), k);
    else if (cmd == "scale_factor") out = k;
    else if (cmd == "current_monitor") out = monitor_json(w->screen());
    else if (cmd == "title") out = window->title();
    else out = QApplication::palette().color(QPalette::Window).lightness() < 128 ? "dark" : "light";
    responder.resolve(out);
    return true;
  }
  responder.resolve(nullptr);
  return true;
}

}  // namespace shell::plugins
