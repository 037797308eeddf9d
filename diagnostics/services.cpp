#include "diagnostics/services.hpp"

#include "common/log.hpp"

namespace diagnostics {

using common::not_available;

// The runtime record does not exist yet: the notes only reach the log, so a
// run can still be followed from start to exit.
void detect_previous_abnormal_exit(core::Host&) {}
void install_panic_hook(core::Host&) {}
void write_runtime_state(core::Host&, const std::string& status, const std::string& note) {
  common::logging::debug("quorvane_desktop", "[Runtime] state " + status + " note=" + note +
                                                 " (runtime record not written in this build)");
}
void mark_clean_exit(const std::string& note) {
  common::logging::debug("quorvane_desktop",
                         "[Runtime] clean_exit note=" + note + " (runtime record not written in this build)");
}
std::expected<void, std::string> write_debug_session_summary(core::Host&) { return {}; }
void log_startup_diagnostics(core::Host&) {}
void record_panic(const std::string& where, const std::string& what) {
  common::logging::error("quorvane_desktop", "[Panic] " + where + ": " + what);
  common::logging::flush();
}

Outcome log_message(const std::string&, const std::optional<std::string>&) { return not_available("log_message"); }
Outcome get_recent_debug_log_history(core::Host&, std::optional<std::uint64_t>) {
  return not_available("get_recent_debug_log_history");
}
Outcome save_debug_log_view(const std::string&, const std::string&) { return not_available("save_debug_log_view"); }
Outcome set_runtime_debug_enabled(core::Host&, bool, bool) { return not_available("set_runtime_debug_enabled"); }
Outcome get_abnormal_exit_report(core::Host&) { return not_available("get_abnormal_exit_report"); }
Outcome clear_abnormal_exit_report(core::Host&) { return not_available("clear_abnormal_exit_report"); }
Outcome get_debug_diagnostics(core::Host&) { return not_available("get_debug_diagnostics"); }
Outcome cancel_feedback_log_upload(FeedbackLogUploadState&) { return not_available("cancel_feedback_log_upload"); }
awaitable<Outcome> auto_save_webrtc_log(core::Host&, std::vector<std::string>) {
  co_return not_available("auto_save_webrtc_log");
}
awaitable<Outcome> auto_upload_crash_logs(core::Host&, FeedbackLogUploadState&) {
  co_return not_available("auto_upload_crash_logs");
}
awaitable<Outcome> auto_upload_mirror_failure_logs(core::Host&, FeedbackLogUploadState&, nlohmann::json) {
  co_return not_available("auto_upload_mirror_failure_logs");
}
awaitable<Outcome> create_debug_log_window(core::Host&) { co_return not_available("create_debug_log_window"); }
awaitable<Outcome> export_logs(core::Host&, std::string) { co_return not_available("export_logs"); }
awaitable<Outcome> upload_feedback_logs(core::Host&, FeedbackLogUploadState&) {
  co_return not_available("upload_feedback_logs");
}

}  // namespace diagnostics
