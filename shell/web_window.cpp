#include "shell/web_window.hpp"

#include "shell/bridge.hpp"
#include "shell/window_fit.hpp"

#include "common/log.hpp"
#include "platform/display_stream.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <cmath>

namespace shell {
namespace {

constexpr std::string_view kWindowLog = "corvel::window";

bool is_interface_url(const QUrl& url) {
  return url.scheme() == QLatin1String(kInterfaceScheme.data(), kInterfaceScheme.size()) &&
         url.host() == QLatin1String(kInterfaceHost.data(), kInterfaceHost.size());
}

int px(double logical) { return static_cast<int>(std::lround(logical)); }

// The frame the window manager put around the last window it framed: the
// best guess for a window it has not framed yet. Before any, a title bar's worth.
QMargins g_seen_frame(0, 40, 0, 0);

QWidget* dialog_parent(QObject* page_parent) {
  auto* w = qobject_cast<QWidget*>(page_parent);
  return w ? w->window() : nullptr;
}

const QString kOk = QStringLiteral("确定");
const QString kCancel = QStringLiteral("取消");

bool ask(QObject* page_parent, const QString& message, bool with_cancel) {
  QMessageBox box(dialog_parent(page_parent));
  box.setWindowTitle(QCoreApplication::applicationName());
  box.setText(message);
  box.setTextFormat(Qt::PlainText);  // page text, never markup
  auto* ok = box.addButton(kOk, QMessageBox::AcceptRole);
  if (with_cancel) box.setEscapeButton(box.addButton(kCancel, QMessageBox::RejectRole));
  else box.setEscapeButton(ok);
  box.setDefaultButton(ok);
  box.setWindowModality(Qt::WindowModal);
  box.exec();
  return box.clickedButton() == ok;
}

}  // namespace

ShellPage::ShellPage(QWebEngineProfile* profile, std::string label, QObject* parent)
    : QWebEnginePage(profile, parent), label_(std::move(label)) {
  // System audio reaches the cast as an audio input (the virtual device's
  // monitor); our own pages may open it. The main window casts the screen, so
  // its page may capture the desktop (video only). Nothing else is granted.
  const bool casts = label_ == "main";
  if (casts) settings()->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, true);
  // No window shows a page's icon (each has the application's); fetching it
  // would have the renderer parse and draw the SVG at start for nothing.
  settings()->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
  connect(this, &QWebEnginePage::featurePermissionRequested, this, [this, casts](const QUrl& origin, Feature feature) {
    const bool ours =
        is_interface_url(origin) && (feature == MediaAudioCapture || (casts && feature == DesktopVideoCapture));
    setFeaturePermission(origin, feature, ours ? PermissionGrantedByUser : PermissionDeniedByUser);
  });
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool main_frame) {
  if (is_interface_url(url)) return true;
  // Sub-frames may hold inert documents of their own making.
  if (!main_frame && (url.scheme() == "about" || url.scheme() == "data" || url.scheme() == "blob"))
    return true;
  common::logging::warn(kWindowLog, "window " + label_ + ": navigation to " + url.toString().toStdString() +
                                     " refused");
  return false;
}

QWebEnginePage* ShellPage::createWindow(WebWindowType) {
  common::logging::warn(kWindowLog, "window " + label_ + ": a page asked for a new window; refused");
  return nullptr;
}

void ShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                         const QString& source) {
  const auto text = "[" + label_ + "] " + message.toStdString() + " (" + source.toStdString() + ":" +
                    std::to_string(line) + ")";
  switch (level) {
    case InfoMessageLevel: common::logging::debug("corvel::console", text); break;
    case WarningMessageLevel: common::logging::warn("corvel::console", text); break;
    case ErrorMessageLevel: common::logging::error("corvel::console", text); break;
  }
}

void ShellPage::javaScriptAlert(const QUrl&, const QString& message) { ask(parent(), message, false); }

bool ShellPage::javaScriptConfirm(const QUrl&, const QString& message) { return ask(parent(), message, true); }

bool ShellPage::javaScriptPrompt(const QUrl&, const QString& message, const QString& default_value,
                                 QString* result) {
  QInputDialog dialog(dialog_parent(parent()));
  dialog.setWindowTitle(QCoreApplication::applicationName());
  dialog.setLabelText(message);
  dialog.setTextValue(default_value);
  dialog.setOkButtonText(kOk);
  dialog.setCancelButtonText(kCancel);
  dialog.setWindowModality(Qt::WindowModal);
  if (dialog.exec() != QDialog::Accepted) return false;
  if (result) *result = dialog.textValue();
  return true;
}

WebWindow::WebWindow(const WindowConfig& config, QWebEngineProfile* profile, const std::string& page_settings_json,
                     EventFn on_event)
    : label_(config.label), on_event_(std::move(on_event)) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  view_ = new QWebEngineView(this);
  page_ = new ShellPage(profile, label_, view_);
  view_->setPage(page_);
  layout->addWidget(view_);

  // The window list names the window by its title even where the title bar
  // does not draw it.
  setWindowTitle(QString::fromStdString(config.title));
  want_w_ = px(config.width);
  want_h_ = px(config.height);
  min_w_ = px(config.min_width.value_or(0));
  min_h_ = px(config.min_height.value_or(0));
  resizable_ = config.resizable;
  if (config.max_width || config.max_height)
    setMaximumSize(config.max_width ? px(*config.max_width) : QWIDGETSIZE_MAX,
                   config.max_height ? px(*config.max_height) : QWIDGETSIZE_MAX);
  if (!config.decorations) {
    setWindowFlag(Qt::FramelessWindowHint);
    fit_pending_ = false;
  }
  fit_to_screen(false);

  const auto bootstrap = bootstrap_script(QString::fromStdString(label_), page_settings_json);
  QWebEngineScript script;
  script.setName(QStringLiteral("corvel-bootstrap"));
  script.setSourceCode(bootstrap);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  page_->scripts().insert(script);

  // The main window casts the screen: its getDisplayMedia takes the engine's own
  // capture, or else reads the native grabber.
  if (label_ == "main") {
    if (auto endpoint = platform::display_stream::ensure_started()) {
      QWebEngineScript display;
      display.setName(QStringLiteral("corvel-display-capture"));
      display.setSourceCode(QString::fromStdString(platform::display_stream::display_capture_script(*endpoint)));
      display.setInjectionPoint(QWebEngineScript::DocumentCreation);
      display.setWorldId(QWebEngineScript::MainWorld);
      display.setRunsOnSubFrames(false);
      page_->scripts().insert(display);
    } else {
      common::logging::error(kWindowLog, "display capture unavailable: " + endpoint.error());
    }
  }

  connect(page_, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (ok) watch_first_frame();
  });
  view_->setUrl(QUrl(QString::fromStdString(interface_url(config.url))));
  if (config.visible) {
    QWidget::show();
    if (config.focus) activateWindow();
  }
}

WebWindow::~WebWindow() {
  // The page must go before the profile it belongs to; it is our child here.
  delete view_;
}

void WebWindow::attach_bridge(Bridge* bridge) {
  auto* channel = new QWebChannel(page_);
  channel->registerObject(QStringLiteral("corvelBridge"), bridge);
  page_->setWebChannel(channel, QWebEngineScript::MainWorld);
}

QMenuBar* WebWindow::menu_bar() const { return bar_; }

void WebWindow::set_menu_bar(QMenuBar* bar) {
  bar_ = bar;
  layout()->setMenuBar(bar);
  fit_to_screen(false);
}

QMargins WebWindow::frame_margins() const {
  const QRect f = frameGeometry(), g = geometry();
  return {g.left() - f.left(), g.top() - f.top(), f.right() - g.right(), f.bottom() - g.bottom()};
}

int WebWindow::menu_bar_height() const {
  // A bar the desktop shows in its own global menu takes no room here.
  if (!bar_ || bar_->isNativeMenuBar()) return 0;
  return bar_->sizeHint().height();
}

void WebWindow::fit_to_screen(bool center) {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  const QRect a = s->availableGeometry();
  const FitArea area{a.x(), a.y(), a.width(), a.height()};
  const bool framed = !(windowFlags() & Qt::FramelessWindowHint);
  const QMargins m = !framed ? QMargins() : fit_pending_ ? g_seen_frame : frame_margins();
  const FitFrame frame{std::max(0, m.left()), std::max(0, m.top()), std::max(0, m.right()), std::max(0, m.bottom())};
  const int bar = menu_bar_height();
  const auto f = fit_size({want_w_, want_h_ + bar}, {min_w_, min_h_ + bar}, area, frame);
  if (resizable_) {
    setMinimumSize(f.minimum.width, f.minimum.height);
    resize(f.size.width, f.size.height);
  } else {
    setFixedSize(f.size.width, f.size.height);
  }
  center_ = center_ || center;
  const FitPoint at{geometry().x(), geometry().y()};
  const FitSize size{f.size.width, f.size.height};
  // A window never placed is left to the window manager unless asked to centre;
  // one placed is moved only when its frame leaves the area.
  if (!center && (!testAttribute(Qt::WA_Moved) || fits(at, size, area, frame))) return;
  const auto p = fit_position(at, size, area, frame, center);
  setGeometry(p.x, p.y, size.width, size.height);
}

// Once the window manager has framed the window its real frame is known:
// fit once more with it (a window placed by the guess may still reach off
// the screen), then leave the window to the user.
void WebWindow::refit_once_framed() {
  if (!fit_pending_ || !isVisible()) return;
  const QMargins m = frame_margins();
  if (m.isNull()) return;
  fit_pending_ = false;
  g_seen_frame = m;
  QScreen* s = screen();
  if (!s) return;
  const QRect a = s->availableGeometry();
  if (a.contains(frameGeometry())) return;
  setAttribute(Qt::WA_Moved);
  fit_to_screen(center_);
}

void WebWindow::show() {
  if (isMinimized()) showNormal();
  else QWidget::show();
}
void WebWindow::hide() { QWidget::hide(); }
void WebWindow::set_focus() {
  QWidget::show();
  raise();
  activateWindow();
}
void WebWindow::close() { QWidget::close(); }
bool WebWindow::is_visible() const { return QWidget::isVisible(); }
void WebWindow::set_title(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }
std::string WebWindow::title() const { return windowTitle().toStdString(); }
void WebWindow::set_size(Size inner) { resize(px(inner.width), px(inner.height)); }
Size WebWindow::inner_size() const { return {double(width()), double(height())}; }
void WebWindow::set_min_size(std::optional<Size> size) {
  setMinimumSize(size ? QSize(px(size->width), px(size->height)) : QSize(0, 0));
}
void WebWindow::set_max_size(std::optional<Size> size) {
  setMaximumSize(size ? QSize(px(size->width), px(size->height)) : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
}
std::string WebWindow::url() const { return page_->url().toString().toStdString(); }
void WebWindow::eval(const std::string& script) { page_->runJavaScript(QString::fromStdString(script)); }

// The render widget is painted when the engine hands it a new frame; the
// screen is flushed right after that paint, so the event goes out once the
// flush is done.
void WebWindow::watch_first_frame() {
  if (first_frame_seen_ || frame_target_) return;
  frame_target_ = view_->focusProxy() ? view_->focusProxy() : view_;
  frame_target_->installEventFilter(this);
}

bool WebWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == frame_target_ && event->type() == QEvent::Paint && !first_frame_seen_) {
    first_frame_seen_ = true;
    frame_target_->removeEventFilter(this);
    QTimer::singleShot(0, this, [this] { fire(WindowEventKind::FirstFrame); });
  }
  return QWidget::eventFilter(watched, event);
}

void WebWindow::fire(WindowEventKind kind) {
  WindowEvent e{kind};
  if (on_event_) on_event_(*this, e);
}

void WebWindow::closeEvent(QCloseEvent* event) {
  WindowEvent e{WindowEventKind::CloseRequested};
  if (on_event_) on_event_(*this, e);
  if (e.prevent_default) event->ignore();
  else event->accept();
}

void WebWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange)
    fire(isActiveWindow() ? WindowEventKind::Focused : WindowEventKind::Blurred);
  QWidget::changeEvent(event);
}
void WebWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refit_once_framed();
  fire(WindowEventKind::Resized);
}
void WebWindow::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  refit_once_framed();
  fire(WindowEventKind::Moved);
}

}  // namespace shell
