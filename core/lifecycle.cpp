#include "core/lifecycle.hpp"

#include "core/aux_windows.hpp"
#include "core/receiver_window.hpp"
#include "core/service_set.hpp"
#include "core/tray.hpp"
#include "diagnostics/feedback.hpp"
#include "diagnostics/log_export.hpp"
#include "diagnostics/services.hpp"
#include "discovery/adapters.hpp"
#include "discovery/mdns_responder.hpp"
#include "discovery/native_webrtc.hpp"
#include "discovery/services.hpp"
#include "files/media_services.hpp"
#include "receiver/services.hpp"
#include "rtsp/debug_snapshot.hpp"
#include "rtsp/legacy_rtsp.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"


#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <malloc.h>

namespace asio = boost::asio;

namespace core {
namespace {

constexpr std::string_view kLifecycleLog = "quorvane_desktop";
// For this long after the first frame the heap's free pages are handed back
// every kStartTrimEvery: the services' start, the page's next chunks and the
// compositor's first shader builds free several MiB within a second or two.
constexpr std::chrono::seconds kStartSettle{2};
constexpr std::chrono::milliseconds kStartTrimEvery{250};

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// What the advertised service reads of the receiver and the two file servers.
tessaly_service::AppLinks service_links() {
  using receiver::commands::ReceiverState;
  tessaly_service::AppLinks l;
  l.cast = [](Host& app) -> std::optional<tessaly_service::CastStatus> {
    auto rx = app.try_state<ReceiverState>();
    if (!rx) return std::nullopt;
    std::lock_guard lock(rx->mutex);
    tessaly_service::CastStatus c;
    c.running = rx->running;
    if (c.running) {
      c.bind_ip = rx->status.bind_ip;
      c.signaling_port = rx->status.signaling_port;
    }
    return c;
  };
  l.media = [](Host& app) -> std::optional<tessaly_service::MediaStatus> {
    auto m = app.try_state<files::MediaServerState>();
    if (!m) return std::nullopt;
    tessaly_service::MediaStatus st;
    st.running = m->is_running();
    if (!st.running) return st;
    std::lock_guard lock(m->config_mutex);
    if (m->config) st.port = m->config->port;
    return st;
  };
  l.file_transfer = [](Host& app) -> std::optional<std::uint16_t> {
    auto t = app.try_state<files::TransferServerState>();
    if (!t) return std::nullopt;
    auto status = t->status();
    if (!status) return std::nullopt;
    return status->port;
  };
  l.stop_receiver = [](Host& app, receiver::commands::ReceiverHandle rx) -> asio::awaitable<std::expected<void, std::string>> {
    auto pending = receiver::commands::stop_receiver(app, std::move(rx));
    auto r = co_await std::move(pending);
    if (!r) co_return std::unexpected(r.error());
    co_return std::expected<void, std::string>{};
  };
  l.start_receiver = [](Host& app, receiver::commands::ReceiverHandle rx) {
    return receiver::commands::start_receiver_with_state(app, std::move(rx));
  };
  return l;
}

// The start allocates and frees a lot (the window, the page's resources, the
// compositor's shader builds); glibc keeps the freed pages resident inside
// its arenas. They go back to the system from the first frame on, every
// kStartTrimEvery until the start has settled, so the burst after the first
// frame does not pile up until a single late trim. On a worker, so that no
// frame waits for the walk.
struct StartTrims {
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point until;
};

void trim_start_heap(std::shared_ptr<StartTrims> trims) {
  ::malloc_trim(0);
  if (std::chrono::steady_clock::now() >= trims->until) return;
  trims->timer.expires_after(kStartTrimEvery);
  trims->timer.async_wait([trims](const boost::system::error_code& ec) {
    if (!ec) trim_start_heap(trims);
  });
}

void release_start_heap(Host& app) {
  auto trims = std::make_shared<StartTrims>(asio::steady_timer(app.executor()),
                                            std::chrono::steady_clock::now() + kStartSettle);
  asio::post(app.executor(), [trims] { trim_start_heap(trims); });
}

// On the main thread, as the window events that call it. The line goes
// straight to standard output, before any service has started.
void start_services(Host& app, std::string_view why) {
  auto services = app.try_state<ServiceSet>();
  if (!services || !services->pending()) return;
  print_line(std::string(why) + ": starting the network services");
  // The media server when set to, the advertised service, then the phone
  // receiver and its watchdog.
  services->start_all(app);
  release_start_heap(app);
}

void arm_services_fallback(Host& app, std::chrono::seconds after) {
  std::weak_ptr<ServiceSet> set = app.try_state<ServiceSet>();
  auto timer = std::make_shared<asio::steady_timer>(app.executor(), after);
  timer->async_wait([timer, after, set, &app](const boost::system::error_code& ec) {
    const auto services = set.lock();
    if (ec || !services) return;
    services->if_pending([&] {
      app.run_on_main([after, &app] {
        start_services(app, "no frame of the main window within " + std::to_string(after.count()) + " s");
      });
    });
  });
}

}  // namespace

bool lan_services_enabled() {
  const char* v = std::getenv(kLanServicesVar.data());
  if (!v) return true;
  std::string s(common::utf8::trim(v));
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(s == "0" || s == "off" || s == "false" || s == "no");
}

void install_network_services() {
  tessaly_service::set_app_links(service_links());
  receiver::commands::set_window_opener([](Host& app, bool force) { return open_phone_receiver_window(app, force); });
  diagnostics::set_native_webrtc_debug_snapshot_exporter(
      [](const std::filesystem::path& dest) { return native_webrtc::export_native_webrtc_debug_snapshot_to_path(dest); });
  diagnostics::set_feedback_adapter_source([] {
    std::vector<diagnostics::FeedbackAdapter> out;
    if (auto listed = discovery::list_network_adapters())
      for (const auto& a : *listed) out.push_back({a.type, a.mac});
    return out;
  });
  // One registrar for every record: the WebDAV servers' and the advertised
  // service's. Each record still gets a responder (thread and socket) of its
  // own, since a refresh or a server stop shuts its responder down.
  if (lan_services_enabled()) discovery::mdns::set_registrar(std::make_shared<discovery::mdns::MdnsRegistrar>());
}

std::expected<void, std::string> setup(Host& app, const std::vector<std::uint8_t>& icon, int width, int height) {
  diagnostics::detect_previous_abnormal_exit(app);
  diagnostics::install_panic_hook(app);
  diagnostics::write_runtime_state(app, "running", "application_startup");
  (void)diagnostics::write_debug_session_summary(app);
  diagnostics::log_startup_diagnostics(app);

  if (const auto removed = files::remove_dead_temporaries_at_start())
    common::logging::info(kLifecycleLog, "removed " + std::to_string(removed) + " temporary files left by a previous run");
  install_network_services();
  rtsp::register_rtsp_debug_snapshot_exporter(app);

  auto& windows = app.windows();
  if (windows.exists("main")) windows.apply_main_chrome("main");

  if (auto r = build_menus_and_tray(app, icon, width, height); !r) return r;

  // The media service starts the server when the configuration says so.
  auto& media = app.state<files::MediaServerState>();
  if (auto config = files::load_config_from_disk()) {
    std::lock_guard lock(media.config_mutex);
    media.config = *config;
  }

  const auto& args = app.args();
  const bool hidden = std::find(args.begin(), args.end(), "--autostart") != args.end();
  if (hidden) {
    print_line("[MediaServer] Launched with --autostart, keeping window hidden.");
  } else {
    auto& login = app.launch_at_login();
    if (auto enabled = login.is_enabled(); enabled && *enabled) (void)login.enable();  // refresh the entry
    if (windows.exists("main")) {
      (void)windows.show("main");
      (void)windows.set_focus("main");
    }
  }

  arm_services_fallback(app, hidden || !windows.exists("main") ? kHiddenServicesDelay : kServicesFallback);
  return {};
}

void on_first_frame(Host& app, const std::string& label) {
  if (label == "main") start_services(app, "main window painted");
}

bool on_close_requested(Host& app, const std::string& label) {
  if (label == "main") {
    (void)app.windows().hide("main");
    return true;
  }
  if (label == kReceiverWindow) {
    if (auto rx = app.try_state<receiver::commands::ReceiverState>()) receiver::commands::mute_receiver_audio(rx);
    RECEIVER_WINDOW_SUPPRESSED.store(true);
    (void)app.windows().hide(kReceiverWindow);
    common::logging::info(kLifecycleLog, "[Tidelink Receiver] receiver window hidden by user (session stays alive)");
    return true;
  }
  return false;
}

void on_exit_requested() { diagnostics::mark_clean_exit("application_exit_requested"); }

void on_exit(Host& app) {
  if (auto services = app.try_state<ServiceSet>()) services->stop_all(app, kStopDeadline);
  diagnostics::mark_clean_exit("application_exit");
}

void on_second_launch(Host& app) {
  auto& w = app.windows();
  if (!w.exists("main")) return;
  (void)w.unminimize("main");
  (void)w.show("main");
  (void)w.set_focus("main");
}

}  // namespace core
