#pragma once
// The desktop as the back end reaches it, without Qt: window requests by
// label, the application menu and the tray. Implemented on Qt in
// shell/desktop_qt.*; tests of the back end fake it.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct PhysicalSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// One monitor, in physical pixels, with its scale factor.
struct Monitor {
  double scale_factor = 1.0;
  std::int32_t x = 0, y = 0;
  std::int64_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::int64_t work_width = 0, work_height = 0;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Settings of a window built at run time.
// The web-view switches every window of the application starts with.
inline constexpr std::string_view kWebViewArgs =
    "--disable-features=msWebOOUI,msWebOOUIHunter,msWebOOUIHunterEdge,calculate-native-win-occlusion";

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool center = false;
  bool resizable = true;
  bool title_bar_overlay = false;  // transparent title bar, content underneath
  bool hidden_title = false;
  std::optional<Rgba> background;
  std::string additional_browser_args;
};

// Window requests by label. Callable from the main thread and from plain
// threads: off the main thread a request is carried out there and the caller
// waits for its answer. A coroutine awaits the main thread instead
// (host::on_main), so no runtime thread waits on a busy main thread.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual std::expected<void, std::string> create(const WindowSpec& spec) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
  virtual std::expected<bool, std::string> is_fullscreen(std::string_view label) = 0;
  virtual std::expected<void, std::string> set_fullscreen(std::string_view label, bool on) = 0;
  virtual std::expected<void, std::string> set_always_on_top(std::string_view label, bool on) = 0;
  virtual std::expected<double, std::string> scale_factor(std::string_view label) = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size(std::string_view label) = 0;
  virtual std::expected<PhysicalSize, std::string> outer_size(std::string_view label) = 0;
  virtual std::expected<PhysicalPosition, std::string> outer_position(std::string_view label) = 0;
  // Logical points.
  virtual std::expected<void, std::string> set_inner_size(std::string_view label, double width, double height) = 0;
  virtual std::expected<void, std::string> set_outer_position(std::string_view label, PhysicalPosition pos) = 0;
  virtual std::optional<Monitor> current_monitor(std::string_view label) = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  // Height of the menu bar of the main screen in points; 0 without one.
  virtual double menu_bar_height() = 0;
  virtual std::expected<void, std::string> open_devtools(std::string_view label) = 0;
  // Title-bar treatments of the desktop; best effort.
  virtual void apply_main_chrome(std::string_view label) = 0;
  virtual std::expected<void, std::string> apply_receiver_titlebar(std::string_view label) = 0;
};

// One entry of the tray menu whose label, enabled flag and check mark change later.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  virtual std::expected<void, std::string> set_text(const std::string& text) = 0;
  virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
  virtual std::expected<void, std::string> set_checked(bool checked) = 0;
};

// The tray icon itself.
class TrayIconHandle {
 public:
  virtual ~TrayIconHandle() = default;
  virtual std::expected<void, std::string> set_icon(const std::vector<std::uint8_t>& rgba, int width, int height) = 0;
};

// A menu as data: the application menu and the tray menu are built from it.
struct MenuEntry {
  enum class Kind { Item, Check, Separator, Submenu, Predefined };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;  // "CmdOrCtrl+,"
  // Predefined: "services", "hide", "hide_others", "show_all", "quit", "undo", "redo",
  // "cut", "copy", "paste", "select_all", "minimize", "close_window".
  std::string predefined;
  std::vector<MenuEntry> children;  // Submenu
};

struct TrayHandles {
  std::shared_ptr<TrayIconHandle> icon;
  std::map<std::string, std::shared_ptr<MenuItemHandle>> items;  // by identifier
  bool host_available = true;  // false: no tray host on this desktop (the icon is not shown)
};

class MenuSystem {
 public:
  virtual ~MenuSystem() = default;
  virtual std::expected<void, std::string> set_app_menu(const std::vector<MenuEntry>& submenus) = 0;
  virtual std::expected<TrayHandles, std::string> create_tray(const std::vector<MenuEntry>& items,
                                                              const std::vector<std::uint8_t>& rgba, int width,
                                                              int height) = 0;
  // One handler for every menu event, app menu and tray menu alike; main thread.
  virtual void on_menu_event(std::function<void(const std::string& id)> handler) = 0;
};

}  // namespace host
