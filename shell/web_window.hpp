#pragma once
// A top-level window hosting one web view of the interface.
#include "shell/app.hpp"

#include <QWebEnginePage>
#include <QWidget>

#include <functional>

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

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void fire(WindowEventKind kind);

  std::string label_;
  QWebEngineView* view_ = nullptr;
  ShellPage* page_ = nullptr;
  EventFn on_event_;
};

}  // namespace shell
