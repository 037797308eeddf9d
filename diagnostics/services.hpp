#pragma once
// Logging, diagnostics and feedback as the shell core sees them: the start-up
// and exit records, the panic recorder of the command boundaries, and the
// interface's commands. The pieces live in the headers beside this one.
#include "common/outcome.hpp"
#include "host/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace diagnostics {

using common::Outcome;
using boost::asio::awaitable;

// A running upload's cancel: the flag its archive build and checks read, and
// the stop that ends its wait on a transfer at once.
struct FeedbackUploadCancel {
  std::atomic<bool> flag{false};
  std::stop_source stop;
  void request() {
    flag.store(true);
    stop.request_stop();
  }
  bool requested() const { return flag.load(); }
};

// Makes the manual and the two automatic feedback uploads single-flight: the
// slot holds the cancel of the upload that runs, empty when none does;
// `idle` is told when an upload has ended and emptied it.
struct FeedbackLogUploadState {
  std::mutex mutex;
  std::shared_ptr<FeedbackUploadCancel> cancel;
  std::condition_variable idle;
};

// Runtime record and the crash records of the previous run (start-up, exit).
void detect_previous_abnormal_exit(host::Host& app);
void install_panic_hook(host::Host& app);
void write_runtime_state(host::Host& app, const std::string& status, const std::string& note);
void mark_clean_exit(const std::string& note);
std::expected<void, std::string> write_debug_session_summary(host::Host& app);
void log_startup_diagnostics(host::Host& app);
// An exception escaped a command, task or thread: record it and go on.
void record_panic(const std::string& where, const std::string& what);

// Commands.
Outcome log_message(const std::string& msg, const std::optional<std::string>& level);
Outcome get_recent_debug_log_history(host::Host& app, std::optional<std::uint64_t> limit);
Outcome save_debug_log_view(const std::string& save_path, const std::string& content);
Outcome set_runtime_debug_enabled(host::Host& app, bool enabled, bool sender_verbose_logs);
Outcome get_abnormal_exit_report(host::Host& app);
Outcome clear_abnormal_exit_report(host::Host& app);
Outcome get_debug_diagnostics(host::Host& app);
Outcome cancel_feedback_log_upload(FeedbackLogUploadState& state);
// Quit: cancels the upload that runs and blocks until it has ended (its
// archive removed) or the deadline has passed; true when none runs any more.
bool end_feedback_log_upload(FeedbackLogUploadState& state, std::chrono::steady_clock::time_point deadline);
awaitable<Outcome> auto_save_webrtc_log(host::Host& app, std::vector<std::string> logs);
awaitable<Outcome> auto_upload_crash_logs(host::Host& app, FeedbackLogUploadState& state);
awaitable<Outcome> auto_upload_mirror_failure_logs(host::Host& app, FeedbackLogUploadState& state,
                                                   nlohmann::json context);
awaitable<Outcome> create_debug_log_window(host::Host& app);
awaitable<Outcome> export_logs(host::Host& app, std::string save_path);
awaitable<Outcome> upload_feedback_logs(host::Host& app, FeedbackLogUploadState& state);

}  // namespace diagnostics
