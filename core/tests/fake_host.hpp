#pragma once
// A host for the shell core's tests: a real async runtime, recorded events,
// a main thread simulated by a queue, and windows with simple geometry.
#include "core/host.hpp"
#include "core/states.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace core::fakes {

struct FakeWindow {
  WindowSpec spec;
  bool visible = true, minimized = false, fullscreen = false, on_top = false, focused = false;
  double scale = 1.0;
  // Physical pixels; the frame adds a title bar of `frame_top` and no borders.
  std::int64_t inner_w = 0, inner_h = 0;
  std::int64_t frame_top = 0;
  PhysicalPosition pos;
  std::vector<std::string> requests;
};

class FakeWindows : public WindowSystem {
 public:
  std::mutex mutex;
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::optional<Monitor> primary = Monitor{1.0, 0, 0, 1920, 1080, 0, 0, 1920, 1040};
  std::optional<Monitor> current;  // defaults to primary
  double menu_bar = 0;
  std::string refuse_create;  // error text for create, when set
  std::string refuse_focus;   // error text for set_focus, when set
  bool fail_outer_size = false;

  FakeWindow* get(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
  std::expected<void, std::string> on(std::string_view label, const char* what,
                                      const std::function<void(FakeWindow&)>& fn) {
    std::lock_guard lock(mutex);
    auto* w = get(label);
    if (!w) return std::unexpected(std::string("window not found"));
    w->requests.push_back(what);
    fn(*w);
    return {};
  }

  bool exists(std::string_view label) override {
    std::lock_guard lock(mutex);
    return get(label) != nullptr;
  }
  std::expected<void, std::string> create(const WindowSpec& spec) override {
    std::lock_guard lock(mutex);
    if (!refuse_create.empty()) return std::unexpected(refuse_create);
    if (get(spec.label)) return std::unexpected("a window with label `" + spec.label + "` already exists");
    FakeWindow w;
    w.spec = spec;
    w.inner_w = std::llround(spec.width * w.scale);
    w.inner_h = std::llround(spec.height * w.scale);
    w.requests.push_back("create");
    windows.emplace(spec.label, w);
    return {};
  }
  std::expected<void, std::string> show(std::string_view l) override {
    return on(l, "show", [](FakeWindow& w) { w.visible = true; });
  }
  std::expected<void, std::string> hide(std::string_view l) override {
    return on(l, "hide", [](FakeWindow& w) { w.visible = false; });
  }
  std::expected<void, std::string> set_focus(std::string_view l) override {
    {
      std::lock_guard lock(mutex);
      if (!refuse_focus.empty()) return std::unexpected(refuse_focus);
    }
    return on(l, "focus", [](FakeWindow& w) { w.focused = true; });
  }
  std::expected<void, std::string> unminimize(std::string_view l) override {
    return on(l, "unminimize", [](FakeWindow& w) { w.minimized = false; });
  }
  std::expected<bool, std::string> is_fullscreen(std::string_view l) override {
    std::lock_guard lock(mutex);
    auto* w = get(l);
    if (!w) return std::unexpected(std::string("window not found"));
    return w->fullscreen;
  }
  std::expected<void, std::string> set_fullscreen(std::string_view l, bool on_) override {
    return on(l, "fullscreen", [on_](FakeWindow& w) { w.fullscreen = on_; });
  }
  std::expected<void, std::string> set_always_on_top(std::string_view l, bool on_) override {
    return on(l, "always_on_top", [on_](FakeWindow& w) { w.on_top = on_; });
  }
  std::expected<double, std::string> scale_factor(std::string_view l) override {
    std::lock_guard lock(mutex);
    auto* w = get(l);
    if (!w) return std::unexpected(std::string("window not found"));
    return w->scale;
  }
  std::expected<PhysicalSize, std::string> inner_size(std::string_view l) override {
    std::lock_guard lock(mutex);
    auto* w = get(l);
    if (!w) return std::unexpected(std::string("window not found"));
    return PhysicalSize{w->inner_w, w->inner_h};
  }
  std::expected<PhysicalSize, std::string> outer_size(std::string_view l) override {
    std::lock_guard lock(mutex);
    auto* w = get(l);
    if (!w || fail_outer_size) return std::unexpected(std::string("outer size unavailable"));
    return PhysicalSize{w->inner_w, w->inner_h + w->frame_top};
  }
  std::expected<PhysicalPosition, std::string> outer_position(std::string_view l) override {
    std::lock_guard lock(mutex);
    auto* w = get(l);
    if (!w) return std::unexpected(std::string("window not found"));
    return w->pos;
  }
  std::expected<void, std::string> set_inner_size(std::string_view l, double width, double height) override {
    return on(l, "set_inner_size", [=](FakeWindow& w) {
      w.inner_w = std::llround(width * w.scale);
      w.inner_h = std::llround(height * w.scale);
    });
  }
  std::expected<void, std::string> set_outer_position(std::string_view l, PhysicalPosition p) override {
    return on(l, "set_position", [=](FakeWindow& w) { w.pos = p; });
  }
  std::optional<Monitor> current_monitor(std::string_view) override { return current ? current : primary; }
  std::optional<Monitor> primary_monitor() override { return primary; }
  double menu_bar_height() override { return menu_bar; }
  std::expected<void, std::string> open_devtools(std::string_view l) override {
    return on(l, "devtools", [](FakeWindow&) {});
  }
  void apply_main_chrome(std::string_view) override {}
  std::expected<void, std::string> apply_receiver_titlebar(std::string_view l) override {
    return on(l, "titlebar", [](FakeWindow&) {});
  }
};

class FakeItem : public MenuItemHandle {
 public:
  std::mutex mutex;
  std::string text;
  bool enabled = true, checked = false;
  std::expected<void, std::string> set_text(const std::string& t) override {
    std::lock_guard lock(mutex);
    text = t;
    return {};
  }
  std::expected<void, std::string> set_enabled(bool e) override {
    std::lock_guard lock(mutex);
    enabled = e;
    return {};
  }
  std::expected<void, std::string> set_checked(bool c) override {
    std::lock_guard lock(mutex);
    checked = c;
    return {};
  }
};

class FakeMenus : public MenuSystem {
 public:
  std::vector<MenuEntry> app_menu, tray_menu;
  std::vector<std::uint8_t> tray_icon;
  std::map<std::string, std::shared_ptr<FakeItem>> items;
  std::function<void(const std::string&)> handler;
  std::expected<void, std::string> set_app_menu(const std::vector<MenuEntry>& m) override {
    app_menu = m;
    return {};
  }
  std::expected<TrayHandles, std::string> create_tray(const std::vector<MenuEntry>& m,
                                                      const std::vector<std::uint8_t>& rgba, int, int) override {
    tray_menu = m;
    tray_icon = rgba;
    TrayHandles h;
    for (const auto& e : m) {
      if (e.id.empty()) continue;
      auto item = std::make_shared<FakeItem>();
      item->text = e.label;
      item->enabled = e.enabled;
      item->checked = e.checked;
      items[e.id] = item;
      h.items[e.id] = item;
    }
    h.host_available = false;
    return h;
  }
  void on_menu_event(std::function<void(const std::string&)> h) override { handler = std::move(h); }
};

class FakeLogin : public LaunchAtLogin {
 public:
  std::optional<bool> state = false;  // nullopt: the query fails
  int enables = 0, disables = 0;
  std::expected<bool, std::string> is_enabled() override {
    if (!state) return std::unexpected(std::string("query failed"));
    return *state;
  }
  std::expected<void, std::string> enable() override {
    ++enables;
    state = true;
    return {};
  }
  std::expected<void, std::string> disable() override {
    ++disables;
    state = false;
    return {};
  }
};

struct Event {
  std::string target;  // empty: every page
  std::string name;
  Json payload;
};

class FakeHost : public Host {
 public:
  explicit FakeHost(unsigned threads = 4) : guard_(boost::asio::make_work_guard(io_)) {
    states = make_states();
    for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~FakeHost() override {
    guard_.reset();
    io_.stop();
    for (auto& t : workers_) t.join();
    // The states hold sockets and timers of the loop: they go before it does
    // (the members alone would end the loop first).
    states = States{};
  }

  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", event, payload});
    cv_.notify_all();
  }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({label, event, payload});
    cv_.notify_all();
  }
  void run_on_main(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    main_queue_.push_back(std::move(fn));
  }
  void drain_main() {
    std::vector<std::function<void()>> q;
    {
      std::lock_guard lock(mutex_);
      q.swap(main_queue_);
    }
    for (auto& f : q) f();
  }
  boost::asio::any_io_executor executor() override { return io_.get_executor(); }
  WindowSystem& windows() override { return fake_windows; }
  MenuSystem& menus() override { return fake_menus; }
  LaunchAtLogin& launch_at_login() override { return login; }
  std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    spawned.push_back(argv);
    return {};
  }
  // What spawn_detached was given so far; the programs may be started from the workers.
  std::vector<std::vector<std::string>> spawned_programs() {
    std::lock_guard lock(mutex_);
    return spawned;
  }
  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code = code;
  }
  const std::vector<std::string>& args() const override { return argv; }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& e : events_) n += e.name == name;
    return n;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  FakeWindows fake_windows;
  FakeMenus fake_menus;
  FakeLogin login;
  States states;
  std::vector<std::string> argv;
  std::vector<std::vector<std::string>> spawned;
  std::optional<int> exit_code;

 protected:
  std::any* find_state(std::type_index type) override { return states.find(type); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::function<void()>> main_queue_;
};

}  // namespace core::fakes
