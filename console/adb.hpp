#pragma once
// What every command of the TV console shares: where adb comes from, one
// adb run (a step) and how it is judged, the log lines, and the checks that
// keep outside input from changing what an adb command does.
#include "common/outcome.hpp"
#include "common/process.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

using boost::asio::awaitable;
using common::Outcome;

// The program of a fresh adb command: an absolute path, or the bare "adb"
// that the PATH search resolves when the step starts.
struct AdbCommand {
  std::string program;
  std::vector<std::string> args;

  std::vector<std::string> argv() const;
};

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The locator with its inputs spelled out: the bundled sidecar path (the
// "adb" beside the running executable), then "ADB", "ANDROID_SDK_ROOT",
// "ANDROID_HOME" and "HOME"'s SDK folder, then the bare name. A candidate
// counts when the file system can report on it; blank variables are skipped.
std::string locate_adb(const std::optional<std::filesystem::path>& sidecar, const EnvLookup& env);

// The sidecar path derived from the running executable's location.
std::optional<std::filesystem::path> sidecar_adb_path();

// Located afresh for every run, so a change of the environment counts at once.
AdbCommand get_adb_command();

// A completed adb run: every gathered line ends with a line feed.
struct StepResult {
  std::optional<int> exit_code;
  std::string out;
  std::string err;

  bool succeeded() const { return exit_code == 0; }
  int code_or_minus_one() const { return exit_code.value_or(-1); }
};

// A completed run, or the launch error (the system's text).
using StepOutcome = std::expected<StepResult, std::string>;

// One adb run to its end, waited for on the runtime.
awaitable<StepOutcome> adb_step(std::vector<std::string> args);

// adb_step with the arguments listed; builds the list outside the caller's
// coroutine (g++ 12 cannot keep a braced list's array in a coroutine frame).
template <class... A>
awaitable<StepOutcome> adb(A&&... args) {
  return adb_step(std::vector<std::string>{std::string(std::forward<A>(args))...});
}

// Captured bytes as text: UTF-8, every invalid sequence replaced.
std::string text_of(std::string_view bytes);

// One line of at most 220 bytes of text plus "...", or "empty".
std::string summarize_command_output(std::string_view bytes);

// Trimmed, then every CR and LF one space; not shortened.
std::string one_line(std::string_view text);

// "[ADB Sidecar][session:<id>] " + message, at Info and at Warn, with the
// application's target.
void log_adb_sidecar(std::string_view message);
void warn_adb_sidecar(std::string_view message);

inline constexpr std::string_view kLogTarget = "quorvane_desktop";

// Refuses a value that adb would read as an option where it expects a
// serial, an address or a path; what: "device id", "APK path", ...
std::expected<void, std::string> check_not_option(std::string_view what, std::string_view value);

// The system's text for an error, "<message> (os error N)".
std::string system_text(const std::error_code& ec);

awaitable<Outcome> execute_adb_command(std::vector<std::string> args);
awaitable<Outcome> install_apk(std::string device_id, std::string apk_path);

}  // namespace console
