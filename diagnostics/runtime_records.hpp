#pragma once
// The record of the application's own life in the log folder: the runtime
// state ("running", "clean_exit", "panic"), the panic record, the report of a
// previous run that never exited cleanly, and the combined report.
#include "common/outcome.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace diagnostics {

inline constexpr std::string_view kRuntimeStateFile = "runtime_state.json";
inline constexpr std::string_view kAbnormalExitFile = "last_abnormal_exit.json";
inline constexpr std::string_view kPanicFile = "panic_latest.json";
inline constexpr std::string_view kCrashDumpFile = "crash_dump_latest.json";
inline constexpr std::string_view kNativeWebrtcFlag = "native_webrtc_running.flag";

// The log folder (created) joined with "runtime_state.json".
std::expected<std::filesystem::path, std::string> runtime_marker_path();

// Never fails towards the caller; a failed write leaves the file as it was.
void write_runtime_state(const std::string& status, const std::optional<std::string>& note,
                         const std::optional<nlohmann::json>& extra = std::nullopt);
void mark_clean_exit(const std::string& note);
void detect_previous_abnormal_exit();

// From here on, panics are recorded; fatal signals and std::terminate record
// best-effort and then end the process as they would have.
void install_panic_hook();
bool panic_hook_installed();

// A panic caught at a command, task or thread boundary. `message` is the
// payload text (nullopt: not a text); `location` "file:line:col" when known.
void record_panic(const std::optional<std::string>& message, const std::optional<std::string>& location = {});

// Runs fn; an exception escaping it is recorded as a panic of this thread and
// swallowed, so the thread ends like a panicked one and the process goes on.
void run_guarded(const std::function<void()>& fn);

// "<n>: <frame>" lines of the calling thread's stack.
std::string capture_backtrace();
// The calling thread's name; "unnamed" when it has none of its own.
std::string current_thread_name();

common::Outcome get_abnormal_exit_report();
common::Outcome clear_abnormal_exit_report();

}  // namespace diagnostics
