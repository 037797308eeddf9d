#include "shell/app.hpp"

#include "common/json_text.hpp"

#include "shell/bridge.hpp"
#include "shell/os_info.hpp"
#include "shell/path_scope.hpp"
#include "shell/qt_application.hpp"
#include "shell/schemes.hpp"
#include "shell/web_window.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "platform/display_stream.hpp"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLibraryInfo>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QTranslator>
#include <QWebEngineProfile>

#include <charconv>
#include <chrono>
#include <map>

namespace shell {
namespace {

constexpr std::string_view kAppLog = "corvel::app";
// A stream's thread sees its connection shut down at once; a grab or a wait
// for the next frame's time (a second at the lowest rate) may come first.
constexpr std::chrono::milliseconds kDisplayStreamStop{2000};

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

struct Listener {
  std::uint64_t id;
  std::string event;
  qint64 handler;
};

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0) return std::nullopt;
    auto piece = text.substr(0, end);
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (ec != std::errc() || p != piece.data() + piece.size()) return std::nullopt;
    text = i < 2 ? text.substr(end + 1) : std::string_view();
  }
  return v;
}

std::string interface_url(std::string_view page) {
  std::string p(page);
  if (p.starts_with('/')) p.erase(0, 1);
  return std::string(kInterfaceScheme) + "://" + std::string(kInterfaceHost) + "/" + p;
}

// The interface's assets and the display capture's worker script, which must
// come from the pages' own origin.
AssetProvider with_display_worker(AssetProvider assets) {
  assets.get = [get = std::move(assets.get)](std::string_view key) -> std::optional<std::string> {
    if (key == platform::display_stream::kWorkerPath) return platform::display_stream::display_capture_worker_script();
    return get ? get(key) : std::nullopt;
  };
  return assets;
}

// ---------------------------------------------------------------------------

struct Builder::Parts {
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::map<std::type_index, std::any> states;
  std::vector<SetupHook> setups;
  std::vector<WindowEventHandler> window_handlers;
  std::vector<RunEventHandler> run_handlers;
  InvokeHandler invoke;
  PluginGuard guard;
  unsigned threads = 0;
  std::string error;
};

Builder::Builder() : parts_(std::make_unique<Parts>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::manage_any(std::type_index type, std::any state) {
  if (!parts_->states.emplace(type, std::move(state)).second)
    parts_->error = std::string("state managed twice: ") + type.name();
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  parts_->setups.push_back(std::move(hook));
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  parts_->window_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::on_run_event(RunEventHandler handler) {
  parts_->run_handlers.push_back(std::move(handler));
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  parts_->invoke = std::move(handler);
  return *this;
}
Builder& Builder::plugin_guard(PluginGuard guard) {
  parts_->guard = std::move(guard);
  return *this;
}
Builder& Builder::worker_threads(unsigned n) {
  parts_->threads = n;
  return *this;
}

// ---------------------------------------------------------------------------

struct App::Impl {
  App* self = nullptr;
  Context context;
  PathResolver paths;
  Builder::Parts parts;
  std::unique_ptr<QApplication> qapp;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<QObject> root;  // parent of the profile and the scheme handlers
  QWebEngineProfile* profile = nullptr;
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners;  // by window label
  std::uint64_t next_listener = 1;
  std::optional<int> exit_code;

  Impl(Context ctx, Builder::Parts p)
      : context(std::move(ctx)),
        paths(context.config.identifier, QCoreApplication::applicationDirPath().toStdString()),
        parts(std::move(p)) {}

  void make_profile() {
    root = std::make_unique<QObject>();
    // One named, persistent profile for every window: local storage and
    // cookies survive a restart and are shared between windows.
    profile = new QWebEngineProfile(QStringLiteral("quorvane"), root.get());
    profile->setPersistentStoragePath(qs((paths.resolve(BaseDir::AppLocalData) / "webview").string()));
    profile->setCachePath(qs((paths.resolve(BaseDir::AppCache) / "webview").string()));
    profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    profile->setHttpUserAgent(qs(os_info::kUserAgent));
    profile->installUrlSchemeHandler(
        QByteArray(kInterfaceScheme.data(), kInterfaceScheme.size()),
        new InterfaceSchemeHandler(with_display_worker(context.assets), context.config.security.csp, root.get()));
    if (context.config.security.asset_protocol_enabled) {
      profile->installUrlSchemeHandler(
          "asset", new AssetSchemeHandler(PathScope(context.config.security.asset_scope, paths), root.get()));
    }
  }

  void window_event(WebWindow& w, WindowEvent& e) {
    for (auto& h : parts.window_handlers) {
      try {
        h(w, e);
      } catch (const std::exception& ex) {
        common::logging::error(kAppLog, std::string("window event handler failed: ") + ex.what());
      }
    }
    if (e.kind == WindowEventKind::CloseRequested && !e.prevent_default) {
      // Destroy after the close event has been delivered.
      QTimer::singleShot(0, root.get(), [this, label = w.label()] { destroy_window(label); });
    }
  }

  void destroy_window(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    auto window = std::move(it->second);
    windows.erase(it);
    listeners.erase(label);
    WindowEvent e{WindowEventKind::Destroyed};
    for (auto& h : parts.window_handlers) h(*window, e);
    window.reset();
    if (windows.empty()) self->request_exit(0);
  }

  void dispatch(const std::string& label, QPointer<Bridge> bridge, int id, const QString& command,
                const QString& args_json) {
    Responder responder([bridge, id](bool ok, std::string payload) {
      QMetaObject::invokeMethod(
          bridge.data() ? static_cast<QObject*>(bridge.data()) : QCoreApplication::instance(),
          [bridge, id, ok, payload = std::move(payload)] {
            if (bridge) bridge->send_reply(id, ok, QString::fromStdString(payload));
          },
          Qt::QueuedConnection);
    });
    InvokeRequest request;
    request.command = command.toStdString();
    request.window_label = label;
    if (auto w = windows.find(label); w != windows.end()) request.page_url = w->second->url();
    auto args = common::json::parse_strict(args_json.toStdString());
    if (!args) {
      responder.reject("invalid args for command " + request.command + ": " + args.error());
      return;
    }
    request.args = std::move(*args);

    try {
      if (request.command.starts_with("plugin:")) {
        if (auto refusal = parts.guard ? parts.guard(request) : std::nullopt) {
          responder.reject(*refusal);
          return;
        }
        dispatch_plugin(request, responder);
      } else if (!parts.invoke || !parts.invoke(request, responder)) {
        responder.reject("Command " + request.command + " not found");
      }
    } catch (const std::exception& ex) {
      common::logging::error(kAppLog, "command " + request.command + " failed: " + ex.what());
      responder.reject(std::string(ex.what()));
    }
  }

  void dispatch_plugin(const InvokeRequest& request, const Responder& responder) {
    std::string_view rest = std::string_view(request.command).substr(7);
    auto bar = rest.find('|');
    auto plugin_name = rest.substr(0, bar);
    auto cmd = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (plugin_name == "event" && handle_event_plugin(cmd, request, responder)) return;
    for (auto& p : parts.plugins) {
      if (p->name() == plugin_name && p->handle(cmd, request, responder)) return;
    }
    responder.reject("Command " + std::string(cmd) + " not found");
  }

  // The event plug-in is part of the shell itself: pages subscribe through it.
  bool handle_event_plugin(std::string_view cmd, const InvokeRequest& req, const Responder& responder) {
    const auto& a = req.args;
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!a.is_object() || !a.contains(key) || !a[key].is_string()) return std::nullopt;
      return a[key].get<std::string>();
    };
    if (cmd == "listen") {
      auto event = text("event");
      if (!event || !a.contains("handler")) {
        responder.reject("invalid args for command listen: event and handler are required");
        return true;
      }
      auto handler = common::json::to_int<qint64>(a["handler"]);
      if (!handler) {
        responder.reject("invalid args `handler` for command listen: " + handler.error());
        return true;
      }
      auto id = next_listener++;
      listeners[req.window_label].push_back({id, *event, *handler});
      responder.resolve(id);
      return true;
    }
    if (cmd == "unlisten") {
      auto event = text("event");
      auto id = a.is_object() && a.contains("eventId") ? common::json::to_int<std::uint64_t>(a["eventId"])
                                                      : std::unexpected(std::string("eventId is required"));
      if (!event || !id) {
        responder.reject("invalid args for command unlisten: event and eventId are required");
        return true;
      }
      auto& list = listeners[req.window_label];
      std::erase_if(list, [&](const Listener& l) { return l.id == *id && l.event == *event; });
      responder.resolve(nullptr);
      return true;
    }
    if (cmd == "emit" || cmd == "emit_to") {
      auto event = text("event");
      if (!event) {
        responder.reject("invalid args for command " + std::string(cmd) + ": event is required");
        return true;
      }
      auto payload = a.contains("payload") ? a["payload"] : nlohmann::json(nullptr);
      if (cmd == "emit") {
        deliver(nullptr, *event, payload);
      } else {
        std::string label;
        if (a.contains("target") && a["target"].is_string()) label = a["target"].get<std::string>();
        else if (a.contains("target") && a["target"].is_object() && a["target"].contains("label") &&
                 a["target"]["label"].is_string())
          label = a["target"]["label"].get<std::string>();
        deliver(&label, *event, payload);
      }
      responder.resolve(nullptr);
      return true;
    }
    return false;
  }

  // Main thread: hands the event to every matching listener of the windows.
  void deliver(const std::string* only_label, const std::string& event, const nlohmann::json& payload) {
    for (auto& [label, list] : listeners) {
      if (only_label && label != *only_label) continue;
      auto w = windows.find(label);
      if (w == windows.end()) continue;
      auto* bridge = w->second->findChild<Bridge*>();
      if (!bridge) continue;
      for (const auto& l : list) {
        if (l.event != event) continue;
        nlohmann::json msg = {{"event", event}, {"id", l.id}, {"payload", payload}};
        std::string text;
        if (common::is_json_text(payload)) {
          // A record in its own field order goes out as written.
          msg["payload"] = nullptr;
          text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
          const std::string tail = "\"payload\":null}";
          text = text.substr(0, text.size() - tail.size()) + "\"payload\":" + common::json_text_of(payload) + "}";
        } else {
          text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
        bridge->send_callback(l.handler, QString::fromStdString(text));
      }
    }
  }

  std::expected<Window*, std::string> create_window(const WindowConfig& config) {
    if (windows.contains(config.label))
      return std::unexpected("a window with label `" + config.label + "` already exists");
    auto window = std::make_unique<WebWindow>(config, profile, context.page_settings_json,
                                              [this](WebWindow& w, WindowEvent& e) { window_event(w, e); });
    const std::string label = config.label;
    auto* bridge = new Bridge(
        window->page(),
        [this, label](Bridge& self, int id, const QString& cmd, const QString& args) {
          dispatch(label, QPointer<Bridge>(&self), id, cmd, args);
        },
        window.get());
    window->attach_bridge(bridge);
    auto* raw = window.get();
    windows.emplace(label, std::move(window));
    return raw;
  }
};

// ---------------------------------------------------------------------------

std::expected<std::unique_ptr<App>, std::string> Builder::build(Context context, int& argc, char** argv) {
  if (!parts_->error.empty()) return std::unexpected(parts_->error);
  if (QCoreApplication::instance()) return std::unexpected(std::string("an application already exists"));

  register_schemes();
  bool software = false;
  auto qapp = make_qapplication(argc, argv, &software);
  if (software) common::logging::info("shell", "no GPU device to open: the windows are drawn in software");
  QApplication::setQuitOnLastWindowClosed(false);  // the shell decides when to exit
  QCoreApplication::setApplicationName(qs(context.config.product_name));
  QCoreApplication::setApplicationVersion(qs(context.config.version));
  // The interface is Chinese: Qt's own dialogs and buttons speak it too, and so
  // does the web view's context menu (the engine's own translation).
  for (const char* name : {"qtbase_zh_CN", "qtwebengine_zh_CN"}) {
    auto* translator = new QTranslator(qapp.get());
    if (translator->load(QString::fromLatin1(name), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
      QCoreApplication::installTranslator(translator);
    } else {
      common::logging::warn("shell", std::string("Qt's Chinese translation ") + name +
                                         " is missing (qt6-translations-l10n); its texts stay English");
      delete translator;
    }
  }

  auto impl = std::make_unique<App::Impl>(std::move(context), std::move(*parts_));
  parts_ = std::make_unique<Parts>();
  impl->qapp = std::move(qapp);
  impl->runtime = std::make_unique<Runtime>(impl->parts.threads);

  const auto& icon = impl->context.default_window_icon;
  if (icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4 && icon.width > 0) {
    QImage image(icon.rgba.data(), icon.width, icon.height, QImage::Format_RGBA8888);
    QApplication::setWindowIcon(QIcon(QPixmap::fromImage(image.copy())));
  }
  impl->make_profile();

  std::unique_ptr<App> app(new App(std::move(impl)));
  auto& self = app->impl();
  self.self = app.get();

  for (auto& p : self.parts.plugins) {
    if (auto r = p->setup(*app); !r)
      return std::unexpected("plugin " + std::string(p->name()) + " failed to set up: " + r.error());
  }
  for (const auto& w : self.context.config.windows) {
    if (auto r = self.create_window(w); !r) return std::unexpected(r.error());
  }
  for (auto& hook : self.parts.setups) {
    if (auto r = hook(*app); !r) return std::unexpected("setup failed: " + r.error());
  }
  return app;
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  if (!impl_) return;
  impl_->runtime->stop();
  impl_->windows.clear();  // pages before their profile
  // The pages' screen streams end with the pages, not with the process.
  platform::display_stream::stop_all(kDisplayStreamStop);
  impl_->root.reset();
  impl_->parts.plugins.clear();
  impl_->parts.states.clear();
  impl_->qapp.reset();
}

const Context& App::context() const { return impl_->context; }
const PathResolver& App::paths() const { return impl_->paths; }
Runtime& App::runtime() { return *impl_->runtime; }

std::any* App::find_state(std::type_index type) {
  auto it = impl_->parts.states.find(type);
  return it == impl_->parts.states.end() ? nullptr : &it->second;
}

Window* App::window(std::string_view label) {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.get();
}

std::vector<Window*> App::windows() {
  std::vector<Window*> out;
  for (auto& [_, w] : impl_->windows) out.push_back(w.get());
  return out;
}

std::expected<Window*, std::string> App::create_window(const WindowConfig& config) {
  return impl_->create_window(config);
}

void App::emit(const std::string& event, const nlohmann::json& payload) {
  run_on_main([this, event, payload] { impl_->deliver(nullptr, event, payload); });
}

void App::emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) {
  run_on_main([this, label, event, payload] { impl_->deliver(&label, event, payload); });
}

void App::run_on_main(std::function<void()> fn) {
  QMetaObject::invokeMethod(impl_->root.get(), std::move(fn), Qt::QueuedConnection);
}

int App::run() {
  QTimer::singleShot(0, impl_->root.get(), [this] {
    RunEvent e{RunEventKind::Ready, std::nullopt};
    for (auto& h : impl_->parts.run_handlers) h(*this, e);
  });
  int code = QApplication::exec();
  if (impl_->exit_code) code = *impl_->exit_code;
  RunEvent e{RunEventKind::Exit, code};
  for (auto& h : impl_->parts.run_handlers) h(*this, e);
  impl_->runtime->stop();
  return code;
}

void App::request_exit(int code) {
  RunEvent e{RunEventKind::ExitRequested, code};
  for (auto& h : impl_->parts.run_handlers) h(*this, e);
  if (!e.prevent_default) exit(code);
}

void App::exit(int code) {
  impl_->exit_code = code;
  QCoreApplication::exit(code);
}

}  // namespace shell
