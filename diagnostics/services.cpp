// The subsystem's entry points as the shell core calls them.
#include "diagnostics/services.hpp"

#include "diagnostics/app_facts.hpp"
#include "diagnostics/build_identity.hpp"
#include "diagnostics/feedback.hpp"
#include "diagnostics/log_export.hpp"
#include "diagnostics/log_history.hpp"
#include "diagnostics/runtime_records.hpp"
#include "diagnostics/session.hpp"

#include "common/log.hpp"
#include "host/main_thread.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace diagnostics {

void detect_previous_abnormal_exit(host::Host&) { detect_previous_abnormal_exit(); }
void install_panic_hook(host::Host&) { install_panic_hook(); }
void write_runtime_state(host::Host&, const std::string& status, const std::string& note) {
  write_runtime_state(status, note);
}
std::expected<void, std::string> write_debug_session_summary(host::Host&) { return write_debug_session_summary(); }
void log_startup_diagnostics(host::Host&) { log_startup_diagnostics(); }
void record_panic(const std::string& where, const std::string& what) { record_panic(where + ": " + what); }

Outcome log_message(const std::string& msg, const std::optional<std::string>& level) {
  using common::logging::Level;
  const std::string word = level.value_or("info");
  Level l = Level::Info;
  if (word == "error") l = Level::Error;
  else if (word == "warn") l = Level::Warn;
  else if (word == "debug") l = Level::Debug;
  common::logging::write(l, kTarget, session_prefix("[Frontend]") + msg);
  return nullptr;
}

Outcome get_recent_debug_log_history(host::Host&, std::optional<std::uint64_t> limit) {
  return get_recent_debug_log_history(limit);
}
Outcome set_runtime_debug_enabled(host::Host&, bool enabled, bool sender_verbose_logs) {
  return set_runtime_debug_enabled(enabled, sender_verbose_logs);
}
Outcome get_abnormal_exit_report(host::Host&) { return get_abnormal_exit_report(); }
Outcome clear_abnormal_exit_report(host::Host&) { return clear_abnormal_exit_report(); }
Outcome get_debug_diagnostics(host::Host&) { return get_debug_diagnostics(); }

awaitable<Outcome> auto_save_webrtc_log(host::Host&, std::vector<std::string> logs) {
  co_return auto_save_webrtc_log(logs);
}
// Built on the main thread; this runtime thread only awaits it.
awaitable<Outcome> create_debug_log_window(host::Host& app) {
  return host::on_main(app, [&app] { return show_or_create_debug_log_window(app); },
                       Outcome(std::unexpected(std::string("the main thread did not answer"))));
}
awaitable<Outcome> export_logs(host::Host&, std::string save_path) { co_return export_logs(save_path); }

}  // namespace diagnostics
