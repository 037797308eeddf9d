#include "core/aux_windows.hpp"

#include "core/receiver_window.hpp"
#include "receiver/services.hpp"

#include "common/base64.hpp"
#include "common/log.hpp"

#include <boost/asio/awaitable.hpp>

#include <cmath>

namespace core {
namespace {

constexpr std::string_view kAuxWindowsLog = "quorvane_desktop";

WindowSpec aux_spec(std::string label, std::string url, std::string title, double w, double h, double min_w,
                    double min_h) {
  WindowSpec s;
  s.label = std::move(label);
  s.url = std::move(url);
  s.title = std::move(title);
  s.width = w;
  s.height = h;
  s.min_width = min_w;
  s.min_height = min_h;
  s.center = true;
  s.resizable = true;
  s.title_bar_overlay = true;
  s.hidden_title = true;
  s.additional_browser_args = std::string(kWebViewArgs);
  return s;
}

boost::asio::awaitable<void> restart_receiver(Host& app, receiver::commands::ReceiverHandle rx) {
  auto r = co_await receiver::commands::start_receiver_with_state(app, rx);
  if (r) common::logging::info(kAuxWindowsLog, "[PhoneWindow] 接收服务已重新拉起，手机端可重新搜索");
  else common::logging::error(kAuxWindowsLog, "[PhoneWindow] 接收服务重新拉起失败: " + r.error());
}

}  // namespace

std::string base64url(std::string_view in) { return common::base64::encode_url(in); }

WindowSpec tv_window_spec() {
  return aux_spec("tv-console", "index.html#/tv", "电视控制台", 1020, 768, 800, 600);
}

WindowSpec file_browser_window_spec(const std::optional<std::string>& payload) {
  std::string url = "index.html#/file-browser";
  if (payload) url += "?payload=" + base64url(*payload);
  return aux_spec("file-browser-window", std::move(url), "文件管理", 1200, 820, 920, 640);
}

WindowSpec receiver_window_spec(double width, double height) {
  WindowSpec s;
  s.label = std::string(kReceiverWindow);
  s.url = "index.html#/phone-receiver";
  s.title = "手机投屏到电脑";
  s.width = width;
  s.height = height;
  s.min_width = 300;
  s.min_height = 420;
  s.center = true;
  s.resizable = true;
  s.background = Rgba{26, 26, 33, 255};
  s.additional_browser_args = std::string(kWebViewArgs);
  return s;
}

common::Outcome create_tv_window(Host& app) {
  auto& w = app.windows();
  if (w.exists("tv-console")) {
    (void)w.set_focus("tv-console");
    return nullptr;
  }
  if (auto r = w.create(tv_window_spec()); !r) return std::unexpected(r.error());
  return nullptr;
}

common::Outcome create_file_browser_window(Host& app, const std::optional<std::string>& payload) {
  auto& w = app.windows();
  if (w.exists("file-browser-window")) {
    (void)w.show("file-browser-window");
    (void)w.set_focus("file-browser-window");
    if (payload) app.emit("file-browser-open-target", *payload);
    return nullptr;
  }
  if (auto r = w.create(file_browser_window_spec(payload)); !r) return std::unexpected(r.error());
  return nullptr;
}

std::expected<void, std::string> open_phone_receiver_window(Host& app, bool force) {
  auto rx = app.try_state<receiver::commands::ReceiverState>();
  bool running = false;
  if (rx) {
    std::lock_guard lock(rx->mutex);
    running = rx->running;
  }
  if (!running && rx) {
    common::logging::warn(kAuxWindowsLog, "[PhoneWindow] 打开手机窗口时接收服务未运行，自动重新拉起");
    // In the receiver's group: quit waits for it, and its stop wins.
    rx->tasks->spawn(app.executor(), restart_receiver(app, rx), "receiver restart");
  }
  if (force) {
    RECEIVER_WINDOW_SUPPRESSED.store(false);
  } else if (RECEIVER_WINDOW_SUPPRESSED.load()) {
    common::logging::info(kAuxWindowsLog,
                          "[Tidelink Receiver] receiver window auto-open skipped: user hid it (session stays alive)");
    return {};
  }
  auto& w = app.windows();
  if (w.exists(kReceiverWindow)) {
    (void)w.unminimize(kReceiverWindow);
    (void)w.show(kReceiverWindow);
    (void)w.set_focus(kReceiverWindow);
    if (rx) receiver::commands::restore_receiver_audio(rx);
    app.emit_to(std::string(kReceiverWindow), "receiver-window-shown", nullptr);
    return {};
  }
  RECEIVER_KEYS_VISIBLE.store(false);
  RECEIVER_LANDSCAPE.store(false);
  RECEIVER_VERTICAL_FULLSCREEN.store(false);
  const auto size = new_receiver_window_size(receiver_work_area(app));
  if (auto r = w.create(receiver_window_spec(size.width, size.height)); !r) return std::unexpected(r.error());
  app.run_on_main([&app] { apply_receiver_titlebar(app); });
  const auto area = receiver_work_area(app);
  if (auto outer = w.outer_size(kReceiverWindow)) {
    PhysicalPosition pos;
    pos.x = clamp_i32(double(area.work_x) +
                      std::round((area.work_width * area.scale_factor - double(outer->width)) * 0.5));
    pos.y = clamp_i32(double(area.work_y) + 30.0);
    (void)w.set_outer_position(kReceiverWindow, pos);
  }
  (void)w.show(kReceiverWindow);
  (void)w.set_focus(kReceiverWindow);
  return {};
}

void apply_receiver_titlebar(Host& app) {
  if (!app.windows().apply_receiver_titlebar(kReceiverWindow))
    common::logging::warn(kAuxWindowsLog, "[PhoneWindow] 拿不到 NSWindow，跳过隐形标题栏微调");
}

common::Outcome create_phone_receiver_window(Host& app) {
  if (auto r = open_phone_receiver_window(app, true); !r) return std::unexpected(r.error());
  return nullptr;
}

common::Outcome open_main_devtools(Host& app) {
  auto& w = app.windows();
  if (!w.exists("main")) return std::unexpected(std::string("未找到主窗口"));
  if (auto r = w.open_devtools("main"); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace core
