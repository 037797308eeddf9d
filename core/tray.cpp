#include "core/tray.hpp"

#include "core/aux_windows.hpp"
#include "diagnostics/services.hpp"
#include "files/media_services.hpp"

#include "common/panic.hpp"
#include "common/log.hpp"
#include "shell/plugins/deployment.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace asio = boost::asio;

namespace core {
namespace {

constexpr std::string_view kTrayLog = "quorvane_desktop";
using Kind = MenuEntry::Kind;

MenuEntry item(std::string id, std::string label, bool enabled = true, std::string accel = {}) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.label = std::move(label);
  e.enabled = enabled;
  e.accelerator = std::move(accel);
  return e;
}
MenuEntry check(std::string id, std::string label, bool checked) {
  MenuEntry e = item(std::move(id), std::move(label));
  e.kind = Kind::Check;
  e.checked = checked;
  return e;
}
MenuEntry separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}
MenuEntry predefined(std::string what, std::string label) {
  MenuEntry e;
  e.kind = Kind::Predefined;
  e.predefined = std::move(what);
  e.label = std::move(label);
  return e;
}
MenuEntry submenu(std::string label, std::vector<MenuEntry> children) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.label = std::move(label);
  e.children = std::move(children);
  return e;
}

void show_and_focus_main(Host& app) {
  auto& w = app.windows();
  if (!w.exists("main")) return;
  (void)w.show("main");
  (void)w.set_focus("main");
}

void restore_show_and_focus_main(Host& app) {
  auto& w = app.windows();
  if (!w.exists("main")) return;
  (void)w.unminimize("main");
  (void)w.show("main");
  (void)w.set_focus("main");
}

// The desktop's "open" tool with one argument, not awaited; failures ignored.
void open_with_tool(Host& app, const std::string& target) {
  if (target.empty() || target.starts_with('-')) return;  // never an option to the tool
  (void)app.spawn_detached({"xdg-open", target});
}

void open_website(Host& app) {
  const auto url = product_website();
  if (url.empty()) {
    common::logging::info(kTrayLog, "the product website address is not set; nothing opened");
    return;
  }
  open_with_tool(app, url);
}

std::optional<files::MediaServerConfig> current_config(files::MediaServerState& s) {
  std::lock_guard lock(s.config_mutex);
  return s.config;
}

}  // namespace

namespace {
std::mutex g_website_mutex;
std::optional<std::string> g_website_override;
}  // namespace

void set_product_website(std::optional<std::string> address) {
  std::lock_guard lock(g_website_mutex);
  g_website_override = std::move(address);
}

std::string product_website() {
  std::string host;
  {
    std::lock_guard lock(g_website_mutex);
    host = g_website_override ? *g_website_override
                              : shell::plugins::deployment::current().get("website_host");
  }
  if (host.empty() || host.find("://") != std::string::npos) return host;
  return "https://" + host;
}

std::vector<MenuEntry> app_menu() {
  return {
      // Without a website set, "about" has nothing to open: shown, but disabled.
      submenu("青禾投屏", {item("menu_about", "关于青禾投屏", !product_website().empty()), separator(),
                           item("menu_settings", "设置", true, "CmdOrCtrl+,"), separator(),
                           predefined("services", "服务"), separator(), predefined("hide", "隐藏青禾投屏"),
                           predefined("hide_others", "隐藏其他"), predefined("show_all", "显示全部"), separator(),
                           predefined("quit", "退出青禾投屏")}),
      submenu("编辑", {predefined("undo", "撤销"), predefined("redo", "重做"), separator(), predefined("cut", "剪切"),
                       predefined("copy", "复制"), predefined("paste", "粘贴"), predefined("select_all", "全选")}),
      submenu("窗口", {predefined("minimize", "最小化"), separator(), predefined("close_window", "关闭")}),
  };
}

std::vector<MenuEntry> tray_menu(bool autostart_checked) {
  return {
      item("tray_show", "显示主窗口"),
      separator(),
      item("tray_mirror", "镜像投屏"),
      item("tray_tidelink_status", "📱 手机投屏到电脑 · 未启动"),
      separator(),
      check("tray_toggle_media", "启动媒体服务", false),
      item("tray_settings", "媒体库设置"),
      item("tray_open_folder", "打开媒体目录"),
      check("tray_autostart", "开机自启", autostart_checked),
      item("tray_app_settings", "设置"),
      item("tray_media_addr_label", "服务地址:", false),
      item("tray_media_addr_value", "(未运行)", false),
      separator(),
      item("tray_website", "青禾官网", !product_website().empty()),
      item("tray_quit", "退出青禾投屏"),
  };
}

std::vector<std::uint8_t> grey_rendering(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const float l = 0.299f * float(rgba[i]) + 0.587f * float(rgba[i + 1]) + 0.114f * float(rgba[i + 2]);
    const std::uint8_t g = l > 230.0f ? 80 : 220;
    out[i] = out[i + 1] = out[i + 2] = g;
    out[i + 3] = rgba[i + 3];
  }
  return out;
}

std::expected<void, std::string> build_menus_and_tray(Host& app, const std::vector<std::uint8_t>& icon, int width,
                                                      int height) {
  auto& menus = app.menus();
  if (auto r = menus.set_app_menu(app_menu()); !r) return r;
  menus.on_menu_event([&app](const std::string& id) { handle_menu_event(app, id); });

  if (width <= 0 || height <= 0 || icon.size() != std::size_t(width) * std::size_t(height) * 4)
    return std::unexpected(std::string("failed to load icon"));
  bool autostart = false;
  if (auto q = app.launch_at_login().is_enabled()) autostart = *q;
  auto grey = grey_rendering(icon);
  auto tray = menus.create_tray(tray_menu(autostart), grey, width, height);
  if (!tray) return std::unexpected(tray.error());
  if (!tray->host_available)
    common::logging::warn(kTrayLog, "no system tray on this desktop; the tray menu is built but not shown");

  files::TrayContext ctx;
  ctx.tray = tray->icon;
  ctx.icon_rgba = icon;
  ctx.icon_width = width;
  ctx.icon_height = height;
  ctx.grey_rgba = std::move(grey);
  ctx.grey_width = width;
  ctx.grey_height = height;
  auto get = [&](const char* id) {
    auto it = tray->items.find(id);
    return it == tray->items.end() ? nullptr : it->second;
  };
  ctx.toggle_media = get("tray_toggle_media");
  ctx.tidelink_status = get("tray_tidelink_status");
  ctx.media_addr_label = get("tray_media_addr_label");
  ctx.media_addr_value = get("tray_media_addr_value");
  ctx.settings = get("tray_settings");
  ctx.open_folder = get("tray_open_folder");
  ctx.autostart = get("tray_autostart");
  ctx.mirror = get("tray_mirror");
  ctx.host = &app;
  app.state<files::MediaServerState>().set_tray_context(std::move(ctx));
  return {};
}

void handle_menu_event(Host& app, const std::string& id) {
  if (id == "toggle_mock_data") {
    app.emit("menu-event", "toggle_mock_data");
  } else if (id == "tray_mirror") {
    restore_show_and_focus_main(app);
    app.emit("tray-mirror-click", nullptr);
  } else if (id == "tray_tidelink_status") {
    (void)open_phone_receiver_window(app, true);
  } else if (id == "menu_about" || id == "tray_website") {
    open_website(app);
  } else if (id == "menu_settings" || id == "tray_app_settings") {
    show_and_focus_main(app);
    app.emit("open-settings", nullptr);
  } else if (id == "tray_quit") {
    diagnostics::mark_clean_exit("tray_quit");
    app.exit(0);
  } else if (id == "tray_show") {
    show_and_focus_main(app);
  } else if (id == "tray_toggle_media") {
    asio::co_spawn(app.executor(), media_toggle_task(app), common::panic::record_escaped);
  } else if (id == "tray_settings") {
    show_and_focus_main(app);
    app.emit("navigate-to", "media-library");
  } else if (id == "tray_open_folder") {
    asio::co_spawn(app.executor(), open_folder_task(app), common::panic::record_escaped);
  } else if (id == "tray_autostart") {
    auto& login = app.launch_at_login();
    auto enabled = login.is_enabled();
    if (!enabled) return;
    if (*enabled) (void)login.disable();
    else (void)login.enable();
    app.emit("autostart-changed", !*enabled);
  }
}

asio::awaitable<void> open_folder_task(Host& app) {
  auto config = current_config(app.state<files::MediaServerState>());
  if (!config) {
    show_and_focus_main(app);
    app.emit("navigate-to", "media-library");
    co_return;
  }
  open_with_tool(app, config->path);
}

asio::awaitable<void> media_toggle_task(Host& app) {
  auto& state = app.state<files::MediaServerState>();
  if (state.is_running()) {
    (void)co_await state.stop();
    co_return;
  }
  // A check item's mark flips on the click itself: put it back whenever
  // nothing started, and open the page where a folder is chosen, so the click
  // is never silent.
  auto nothing_started = [&app, &state] {
    {
      std::lock_guard lock(state.tray_mutex);
      if (state.tray_context && state.tray_context->toggle_media)
        (void)state.tray_context->toggle_media->set_checked(false);
    }
    show_and_focus_main(app);
    app.emit("navigate-to", "media-library");
  };
  auto config = current_config(state);
  if (!config || config->path.empty()) {
    nothing_started();
    co_return;
  }
  auto started = co_await state.start(app, config->path, config->port, config->username, config->password);
  if (!started) {
    common::logging::warn(kTrayLog, "[MediaServer] the tray could not start the media server: " + started.error());
    nothing_started();
  }
}

common::Outcome set_tray_mirror_text(files::MediaServerState& state, const std::string& text) {
  std::lock_guard lock(state.tray_mutex);
  if (state.tray_context && state.tray_context->mirror) (void)state.tray_context->mirror->set_text(text);
  return nullptr;
}

common::Outcome set_tray_autostart(files::MediaServerState& state, bool enabled) {
  std::lock_guard lock(state.tray_mutex);
  if (state.tray_context && state.tray_context->autostart)
    (void)state.tray_context->autostart->set_checked(enabled);
  return nullptr;
}

}  // namespace core
