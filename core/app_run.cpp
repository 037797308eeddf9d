// The program's spine: environment, log sink, plug-ins, handlers, the twelve
// managed states, the dispatcher, the configuration thread, the application
// and its event loop; SIGTERM and SIGINT take the orderly exit path.
#include "core/commands.hpp"
#include "core/lifecycle.hpp"
#include "core/log_sink.hpp"
#include "core/states.hpp"
#include "core/app_run.hpp"

#include "files/media_server.hpp"

#include "receiver/media/surface.hpp"
#include "shell/app.hpp"
#include "shell/desktop_qt.hpp"
#include "shell/paths.hpp"
#include "shell/plugins/autostart.hpp"
#include "shell/plugins/credential.hpp"
#include "shell/plugins/plugins.hpp"
#include "shell/video_overlay.hpp"
#include "web/app_config.hpp"

#include "common/log.hpp"
#include "common/spawn.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

namespace fs = std::filesystem;

namespace core {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// A cancelled secret-service call answers at once; one that does not is not
// worth more of the exit's time.
constexpr std::chrono::seconds kSecretCallsAtQuit{1};

// The media-share password lives in the secret service, one item.
class SecretServicePassword final : public files::CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> get() override {
    return shell::plugins::credential::get(service(), account());
  }
  std::expected<void, std::string> set(const std::string& password) override {
    return shell::plugins::credential::set(service(), account(), password);
  }
  std::expected<void, std::string> remove() override {
    auto r = shell::plugins::credential::remove(service(), account());
    if (!r) return std::unexpected(r.error());
    return {};
  }

 private:
  static std::string service() { return std::string(files::kCredentialService); }
  static std::string account() { return std::string(files::kCredentialAccount); }
};

class LoginAdapter : public LaunchAtLogin {
 public:
  std::optional<shell::plugins::LaunchAtLogin> login;
  std::expected<bool, std::string> is_enabled() override {
    if (!login) return std::unexpected(std::string("launch at login is not available"));
    return login->is_enabled();
  }
  std::expected<void, std::string> enable() override {
    if (!login) return std::unexpected(std::string("launch at login is not available"));
    return login->enable();
  }
  std::expected<void, std::string> disable() override {
    if (!login) return std::unexpected(std::string("launch at login is not available"));
    return login->disable();
  }
};

// The host over the running shell application.
class ShellHost : public Host {
 public:
  ShellHost(States states, std::vector<std::string> args) : states_(std::move(states)), args_(std::move(args)) {}

  void attach(shell::App& app) {
    if (app_) return;
    app_ = &app;
    windows_ = shell::make_window_system(app);
    menus_ = shell::make_menu_system(app);
    // The phone picture's overlay above the receiver window's web view.
    auto overlay = shell::make_video_overlay_host(app);
    overlay->on_scroll(receiver::media::add_scroll);
    overlay->on_left_button(receiver::media::note_left_button);
    receiver::media::set_overlay_host(std::move(overlay));
    std::error_code ec;
    if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) {
      const auto config_home = app.paths().resolve(shell::BaseDir::AppConfig).parent_path();
      login_.login.emplace(config_home / "autostart" / (app.paths().identifier() + ".desktop"),
                           app.context().config.product_name, exe, std::vector<std::string>{"--autostart"});
    }
  }
  // Qt objects go before the application that owns the event loop.
  void release_desktop() {
    receiver::media::set_overlay_host(nullptr);
    menus_.reset();
    windows_.reset();
  }
  bool attached() const { return app_ != nullptr; }
  States& states() { return states_; }

  void emit(const std::string& event, const Json& payload) override {
    if (app_) app_->emit(event, payload);
  }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    if (app_) app_->emit_to(label, event, payload);
  }
  void run_on_main(std::function<void()> fn) override {
    if (app_) app_->run_on_main(std::move(fn));
  }
  boost::asio::any_io_executor executor() override { return app_->runtime().executor(); }
  WindowSystem& windows() override { return *windows_; }
  MenuSystem& menus() override { return *menus_; }
  LaunchAtLogin& launch_at_login() override { return login_; }
  std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) override {
    return common::spawn_detached(argv);
  }
  void exit(int code) override {
    if (app_) app_->run_on_main([app = app_, code] { app->request_exit(code); });
  }
  const std::vector<std::string>& args() const override { return args_; }

 protected:
  std::any* find_state(std::type_index type) override { return states_.find(type); }

 private:
  States states_;
  std::vector<std::string> args_;
  shell::App* app_ = nullptr;
  std::unique_ptr<WindowSystem> windows_;
  std::unique_ptr<MenuSystem> menus_;
  LoginAdapter login_;
};

struct ContextJob {
  std::optional<shell::Context> context;
  std::string error;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = web::generate_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The configuration is built on a thread of its own with a large stack.
shell::Context context_or_exit() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "failed to spawn the thread that creates the application context: %s\n",
                 std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "failed to create the application context: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

fs::path log_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  shell::PathResolver paths(std::string(web::kIdentifier), ec ? fs::path() : exe.parent_path());
  return paths.resolve(shell::BaseDir::AppLog);
}

}  // namespace

// Ends the process's own children, for an exit that skips the orderly stop.
void kill_children() {
  const pid_t self = ::getpid();
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::FILE* f = std::fopen((it->path() / "stat").c_str(), "re");
    if (!f) continue;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // "pid (comm) state ppid ...": the command may hold blanks and brackets.
    const std::string_view stat(buf, n);
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(buf + close + 1, " %c %d", &state, &ppid) != 2 || ppid != self) continue;
    ::kill(std::stoi(name), SIGKILL);
  }
}

// SIGTERM and SIGINT are taken from the very start: a request that arrives
// while the application is still being built is carried out once it runs.
// The orderly exit gets kExitGrace; a process still there after it (its
// main thread held by something that does not return) ends its children and
// itself, so a termination request always ends the process.
class SignalWatch {
 public:
  static constexpr auto kExitGrace = std::chrono::seconds(15);

  SignalWatch() : signals_(io_, SIGINT, SIGTERM) {
    arm();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SignalWatch() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  void attach(ShellHost* host) {
    std::lock_guard lock(mutex_);
    host_ = host;
    if (pending_) host_->exit(0);
  }
  void detach() {
    std::lock_guard lock(mutex_);
    host_ = nullptr;
  }

 private:
  void arm() {
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      {
        std::lock_guard lock(mutex_);
        if (host_) host_->exit(0);
        else pending_ = true;
      }
      if (!forcing_) {
        forcing_ = true;
        grace_.expires_after(kExitGrace);
        grace_.async_wait([sig](const boost::system::error_code& gec) {
          if (gec) return;
          const char line[] = "the application did not stop in time after a termination request: ending now\n";
          (void)!::write(2, line, sizeof line - 1);
          kill_children();
          ::_exit(128 + sig);
        });
      }
      arm();
    });
  }
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer grace_{io_};
  bool forcing_ = false;  // on io_'s thread
  std::thread thread_;
  std::mutex mutex_;
  ShellHost* host_ = nullptr;
  bool pending_ = false;
};

struct Application::Parts {
  std::unique_ptr<SignalWatch> signals;
  std::shared_ptr<log_sink::Sink> sink;
  std::unique_ptr<ShellHost> host;
  std::unique_ptr<shell::App> app;
};

Application::Application(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Application::~Application() {
  if (!parts_) return;
  parts_->signals->detach();
  parts_->sink->set_console(nullptr);
  parts_->host->release_desktop();
  parts_->app.reset();
  parts_->sink->flush();
}

Host& Application::host() { return *parts_->host; }
shell::App& Application::app() { return *parts_->app; }
int Application::exec() { return parts_->app->run(); }

std::unique_ptr<Application> start(int& argc, char** argv) {
  auto parts = std::make_unique<Application::Parts>();
  parts->signals = std::make_unique<SignalWatch>();
  // 1. Back-traces of failures, unless the variable is there at all.
  if (std::getenv(kBacktraceVar.data()) == nullptr) setenv(kBacktraceVar.data(), "1", 0);
  // 2-3. The smoke-test switch decides the sink's outputs.
  parts->sink = log_sink::install(log_folder(), std::string(web::kProductName));

  std::vector<std::string> args(argv + 1, argv + argc);
  files::set_credential_store(std::make_shared<SecretServicePassword>());
  parts->host = std::make_unique<ShellHost>(make_states(), args);
  ShellHost* h = parts->host.get();

  // 4. Plug-ins, the single-instance handler first.
  shell::Builder builder;
  shell::plugins::Options plugin_options;
  plugin_options.on_second_launch = [h](shell::App&, std::vector<std::string>, std::string) { on_second_launch(*h); };
  plugin_options.autostart_args = {"--autostart"};
  shell::plugins::register_all(builder, std::move(plugin_options));

  // 5. The setup hook, then the window-event handler.
  builder.setup([h](shell::App& app) -> std::expected<void, std::string> {
    h->attach(app);
    const auto& icon = app.context().default_window_icon;
    return setup(*h, std::vector<std::uint8_t>(icon.rgba.begin(), icon.rgba.end()), icon.width, icon.height);
  });
  builder.on_window_event([h](shell::Window& window, shell::WindowEvent& event) {
    if (!h->attached()) return;
    if (event.kind == shell::WindowEventKind::FirstFrame) on_first_frame(*h, window.label());
    if (event.kind != shell::WindowEventKind::CloseRequested) return;
    if (on_close_requested(*h, window.label())) event.prevent_default = true;
  });
  builder.on_run_event([h](shell::App&, shell::RunEvent& event) {
    if (event.kind == shell::RunEventKind::ExitRequested) on_exit_requested();
    if (event.kind != shell::RunEventKind::Exit) return;
    if (h->attached()) on_exit(*h);
    // After the services, whose start may still store a password; before the
    // runtime's end, whose workers may wait on a call.
    shell::plugins::credential::end_calls(kSecretCallsAtQuit);
  });

  // 7. The twelve managed states, in their order.
  h->states().each([&](auto& state) { builder.manage(state); });

  // 8. The dispatcher answers every command that is not a plug-in's.
  builder.invoke_handler([h](const shell::InvokeRequest& request, const shell::Responder& responder) {
    return commands::dispatch_invoke(*h, request, responder);
  });

  // 9-10. The configuration, then the application.
  auto context = context_or_exit();
  auto built = builder.build(std::move(context), argc, argv);
  if (!built) {
    std::fprintf(stderr, "error while building the application: %s\n", built.error().c_str());
    std::exit(101);
  }
  parts->app = std::move(*built);
  shell::App* app = parts->app.get();
  h->attach(*app);
  parts->sink->set_console([app](const std::string& line, int level) {
    app->emit(std::string(log_sink::kConsoleEvent), {{"message", line}, {"level", level}});
  });

  // A termination request from the system leaves like the app menu's quit.
  parts->signals->attach(h);
  return std::unique_ptr<Application>(new Application(std::move(parts)));
}

int run(int argc, char** argv) {
  auto application = start(argc, argv);
  // 11. The event loop.
  return application->exec();
}

}  // namespace core
