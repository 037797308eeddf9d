#pragma once
// The application shell: a builder that collects plug-ins, managed states and
// handlers, and the running application with its windows and events.
// Qt stays behind this header so the back end compiles without it.
#include "shell/config.hpp"
#include "shell/invoke.hpp"
#include "shell/paths.hpp"
#include "shell/runtime.hpp"

#include <nlohmann/json.hpp>

#include <any>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace shell {

class App;

struct Size {
  double width = 0;
  double height = 0;
};

// A top-level window showing one page of the interface. Methods are called on
// the main thread (post from elsewhere with App::run_on_main).
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void close() = 0;  // asks to close; a handler may prevent it
  virtual bool is_visible() const = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void set_size(Size inner) = 0;
  virtual Size inner_size() const = 0;
  virtual void set_min_size(std::optional<Size> size) = 0;
  virtual void set_max_size(std::optional<Size> size) = 0;
  virtual std::string url() const = 0;
  // Runs a script in the page (tests and diagnostics).
  virtual void eval(const std::string& script) = 0;
};

// FirstFrame: the first frame the window drew once its page had loaded (once
// per window; a hidden window draws none).
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Blurred, Resized, Moved, FirstFrame };

struct WindowEvent {
  WindowEventKind kind;
  bool prevent_default = false;  // CloseRequested: keep the window
};

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // ExitRequested / Exit
  bool prevent_default = false;  // ExitRequested: keep running
};

// A plug-in owns the commands "plugin:<name>|<cmd>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual std::expected<void, std::string> setup(App&) { return {}; }
  // cmd: the part after "|". Returns false when the plug-in has no such command.
  virtual bool handle(std::string_view cmd, const InvokeRequest& request, const Responder& responder) = 0;
};

using SetupHook = std::function<std::expected<void, std::string>(App&)>;
// Checked before every "plugin:" command; a returned text refuses the call with it.
using PluginGuard = std::function<std::optional<std::string>(const InvokeRequest&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  // Plug-ins are set up in the order they are added.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // One state per type, created once; a second manage of the same type is refused.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    return manage_any(std::type_index(typeid(T)), std::any(std::move(state)));
  }
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& on_run_event(RunEventHandler handler);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& plugin_guard(PluginGuard guard);
  // Runs beside plug-in set-up, before any window exists (tests use a fixed runtime size).
  Builder& worker_threads(unsigned n);

  // Creates the Qt application and the configured windows. argv must outlive the App.
  std::expected<std::unique_ptr<App>, std::string> build(Context context, int& argc, char** argv);

 private:
  Builder& manage_any(std::type_index type, std::any state);
  friend class App;
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

class App {
 public:
  ~App();

  const Context& context() const;
  const PathResolver& paths() const;
  Runtime& runtime();

  template <class T>
  T& state() {
    auto* p = std::any_cast<std::shared_ptr<T>>(find_state(std::type_index(typeid(T))));
    if (!p) throw std::logic_error("state not managed");
    return **p;
  }
  template <class T>
  std::shared_ptr<T> try_state() {
    auto* p = std::any_cast<std::shared_ptr<T>>(find_state(std::type_index(typeid(T))));
    return p ? *p : nullptr;
  }

  // Windows by label; main thread only.
  Window* window(std::string_view label);
  std::vector<Window*> windows();
  std::expected<Window*, std::string> create_window(const WindowConfig& config);

  // Events to the pages; callable from any thread.
  void emit(const std::string& event, const nlohmann::json& payload);
  void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload);

  // Queues fn on the main thread; callable from any thread.
  void run_on_main(std::function<void()> fn);

  // Runs the event loop until exit; returns the exit code.
  int run();
  // Asks to end the loop; run-event handlers may prevent it.
  void request_exit(int code = 0);
  // Ends the loop without asking.
  void exit(int code = 0);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::any* find_state(std::type_index type);
  std::unique_ptr<Impl> impl_;
};

// The scheme that serves the interface to the web views.
inline constexpr std::string_view kInterfaceScheme = "corvel";
inline constexpr std::string_view kInterfaceHost = "localhost";
// The URL a window shows for a page of the interface ("index.html#/tv").
std::string interface_url(std::string_view page);

}  // namespace shell
