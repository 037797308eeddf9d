#include "core/lifecycle.hpp"

#include "core/receiver_window.hpp"
#include "core/tray.hpp"
#include "diagnostics/services.hpp"
#include "discovery/services.hpp"
#include "files/media_services.hpp"
#include "receiver/services.hpp"

#include "common/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cstdio>

namespace asio = boost::asio;

namespace core {
namespace {

constexpr std::string_view kTarget = "quorvane_desktop";

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

std::expected<void, std::string> setup(Host& app, const std::vector<std::uint8_t>& icon, int width, int height) {
  diagnostics::detect_previous_abnormal_exit(app);
  diagnostics::install_panic_hook(app);
  diagnostics::write_runtime_state(app, "running", "application_startup");
  (void)diagnostics::write_debug_session_summary(app);
  diagnostics::log_startup_diagnostics(app);

  asio::co_spawn(app.executor(), tessaly_service::start(app), asio::detached);

  auto& windows = app.windows();
  if (windows.exists("main")) windows.apply_main_chrome("main");

  if (auto r = build_menus_and_tray(app, icon, width, height); !r) return r;

  auto& media = app.state<media_server::MediaServerState>();
  if (auto config = media_server::load_config_from_disk()) {
    {
      std::lock_guard lock(media.config_mutex);
      media.config = *config;
    }
    if (config->auto_start) {
      print_line("[MediaServer] Auto-starting service...");
      asio::co_spawn(
          app.executor(),
          [&app, &media, c = *config]() -> asio::awaitable<void> {
            (void)co_await media.start(app, c.path, c.port, c.username, c.password);
          },
          asio::detached);
    }
  }

  const auto& args = app.args();
  if (std::find(args.begin(), args.end(), "--autostart") != args.end()) {
    print_line("[MediaServer] Launched with --autostart, keeping window hidden.");
  } else {
    auto& login = app.launch_at_login();
    if (auto enabled = login.is_enabled(); enabled && *enabled) (void)login.enable();  // refresh the entry
    if (windows.exists("main")) {
      (void)windows.show("main");
      (void)windows.set_focus("main");
    }
  }

  auto receiver = app.try_state<receiver::commands::ReceiverState>();
  asio::co_spawn(
      app.executor(),
      [&app, receiver]() -> asio::awaitable<void> {
        auto r = co_await receiver::commands::start_receiver_with_state(app, receiver);
        if (r) common::logging::info(kTarget, "[Tidelink Receiver] background receiver service started");
        else common::logging::error(kTarget, "[Tidelink Receiver] background receiver service failed: " + r.error());
      },
      asio::detached);
  asio::co_spawn(app.executor(), receiver::commands::run_network_watchdog(app), asio::detached);
  return {};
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
    common::logging::info(kTarget, "[Tidelink Receiver] receiver window hidden by user (session stays alive)");
    return true;
  }
  return false;
}

void on_exit_requested() { diagnostics::mark_clean_exit("application_exit_requested"); }

void on_exit(Host& app) {
  tessaly_service::stop(app);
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
