#pragma once
// A top-level window hosting one web view of the interface.
#include "shell/app.hpp"

#include <QWebEnginePage>
#include <QWidget>

#include <functional>

class QMenuBar;
class QWebEngineView;
class QWebEngineProfile;

namespace shell {

class Bridge;

// Keeps every frame on the interface's pages: other documents may not be
// navigated to and pages may not open windows of their own.
class ShellPage : public QWebEnginePage {
 public:
  ShellPage(QWebEngineProfile* profile, std::string label, QObject* parent);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;
  // The page's alert, confirm and prompt as the application's own dialogs:
  // its name as title and Chinese buttons, not the engine's "Javascript Alert - <url>".
  void javaScriptAlert(const QUrl& origin, const QString& message) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
  bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& default_value,
                        QString* result) override;

 private:
  std::string label_;
};

class WebWindow : public QWidget, public Window {
 public:
  using EventFn = std::function<void(WebWindow&, WindowEvent&)>;

  WebWindow(const WindowConfig& config, QWebEngineProfile* profile, const std::string& page_settings_json,
            EventFn on_event);
  ~WebWindow() override;

  const std::string& label() const override { return label_; }
  void show() override;
  void hide() override;
  void set_focus() override;
  void close() override;
  bool is_visible() const override;
  void set_title(const std::string& title) override;
  std::string title() const override;
  void set_size(Size inner) override;
  Size inner_size() const override;
  void set_min_size(std::optional<Size> size) override;
  void set_max_size(std::optional<Size> size) override;
  std::string url() const override;
  void eval(const std::string& script) override;

  QWebEngineView* view() const { return view_; }
  ShellPage* page() const { return page_; }
  void attach_bridge(Bridge* bridge);
  // The application menu at the top of the window, where the desktop has no
  // global menu bar to take it; the page keeps its size below it.
  void set_menu_bar(QMenuBar* bar);
  QMenuBar* menu_bar() const;
  // Size and place the window inside its screen's available area, frame
  // included; `center` centres it there.
  void fit_to_screen(bool center);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fire(WindowEventKind kind);
  int menu_bar_height() const;
  QMargins frame_margins() const;
  void refit_once_framed();
  void watch_first_frame();

  std::string label_;
  QWebEngineView* view_ = nullptr;
  ShellPage* page_ = nullptr;
  EventFn on_event_;
  // The page's wanted size and minimum, before fitting to the screen.
  int want_w_ = 0, want_h_ = 0, min_w_ = 0, min_h_ = 0;
  bool resizable_ = true;
  // Until the window manager has framed the window, its frame is a guess.
  bool fit_pending_ = true;
  bool center_ = false;
  QMenuBar* bar_ = nullptr;
  // The page's render widget, watched for its first paint after the load.
  QWidget* frame_target_ = nullptr;
  bool first_frame_seen_ = false;
};

}  // namespace shell
