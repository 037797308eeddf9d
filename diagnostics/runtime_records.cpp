#include "diagnostics/runtime_records.hpp"

#include "diagnostics/app_facts.hpp"
#include "diagnostics/fatal_record.hpp"
#include "diagnostics/session.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/panic.hpp"

#include <fmt/format.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include <cxxabi.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace diagnostics {
namespace {

struct HookPaths {
  fs::path panic;
  fs::path state;
};

// Set by install_panic_hook; the recorder and the terminate handler read it
// from any thread (the signal handler uses fatal_record's own copy).
std::atomic<std::shared_ptr<const HookPaths>> g_hook;
std::atomic<bool> g_fatal_recorded{false};

fs::path sibling(const fs::path& marker, std::string_view name) { return marker.parent_path() / name; }

json state_record(const std::string& status, const std::optional<std::string>& note,
                  const std::optional<json>& extra) {
  json r = json::object();
  r["session_id"] = app_session_id();
  r["status"] = status;
  r["updated_at"] = rfc3339_now();
  r["pid"] = static_cast<std::uint64_t>(::getpid());
  r["note"] = common::json::or_null<json>(note);
  r["extra"] = extra ? *extra : json(nullptr);
  return r;
}

std::string main_thread_name() {
  static const std::string name = [] {
    auto text = read_text(fmt::format("/proc/self/task/{}/comm", ::getpid()));
    std::string n = text ? *text : std::string();
    while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
    return n;
  }();
  return name;
}

std::string demangle(const char* line) {
  // "binary(mangled+0x1f) [0x...]"
  std::string s(line);
  const auto open = s.find('(');
  const auto plus = s.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status),
                                                  std::free);
  if (status != 0 || !out) return s;
  return out.get() + std::string(" at ") + s.substr(0, open) + s.substr(plus);
}

void write_panic(const std::string& message, const std::string& location) {
  const std::shared_ptr<const HookPaths> hook = g_hook.load();
  if (!hook) {
    common::logging::error(kTarget, "[Runtime Panic] message=" + message + " location=" + location +
                                        " thread=" + current_thread_name());
    return;
  }
  json record = json::object();
  record["backtrace"] = capture_backtrace();
  record["captured_at"] = rfc3339_now();
  record["location"] = location;
  record["message"] = message;
  record["session_id"] = app_session_id();
  record["thread"] = current_thread_name();
  (void)common::write_file_atomic(hook->panic, pretty(record));
  (void)common::write_file_atomic(hook->state, pretty(state_record("panic", "panic_hook_captured", record)));
  auto text_or = [&](const char* key, const char* fallback) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
  };
  common::logging::error(kTarget, session_prefix("[Runtime Panic]") + "message=" + text_or("message", "unknown") +
                                      " location=" + text_or("location", "unknown") +
                                      " thread=" + text_or("thread", "unnamed"));
}

// Fatal signals and std::terminate: record once, then die as before.
// Async-signal-safe only (see fatal_record.hpp): the record was prepared at
// install time and is written with write(2); then the signal's default action
// ends the process as it would have without us.
void on_fatal_signal(int sig) {
  if (!g_fatal_recorded.exchange(true)) {
    const char* message = "fatal signal (unknown)";
    switch (sig) {
      case SIGSEGV: message = "fatal signal SIGSEGV (11)"; break;
      case SIGBUS: message = "fatal signal SIGBUS (7)"; break;
      case SIGFPE: message = "fatal signal SIGFPE (8)"; break;
      case SIGILL: message = "fatal signal SIGILL (4)"; break;
      case SIGABRT: message = "fatal signal SIGABRT (6)"; break;
    }
    fatal::record(message);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // Still blocked while the handler runs: delivered, with the default action,
  // as soon as it returns. A fault raised by an instruction is raised again
  // by that instruction anyway.
  ::raise(sig);
}

[[noreturn]] void on_terminate() {
  if (!g_fatal_recorded.exchange(true)) {
    std::optional<std::string> message;
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = std::string("std::terminate: ") + ex.what();
      } catch (...) {
      }
    }
    write_panic(message ? *message : std::string("unknown panic payload"), "unknown");
    common::logging::flush();
  }
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

std::expected<fs::path, std::string> runtime_marker_path() {
  auto dir = app_log_dir();
  if (!dir) return std::unexpected("Failed to get log dir: " + dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("Failed to create log dir " + dir->string() + ": " + ec.message());
  return *dir / kRuntimeStateFile;
}

void write_runtime_state(const std::string& status, const std::optional<std::string>& note,
                         const std::optional<json>& extra) {
  auto path = runtime_marker_path();
  if (!path) return;
  (void)common::write_file_atomic(*path, pretty(state_record(status, note, extra)));
}

void mark_clean_exit(const std::string& note) {
  write_runtime_state("clean_exit", note);
  auto dir = app_log_dir();
  if (!dir) return;
  std::error_code ec;
  fs::remove(*dir / kNativeWebrtcFlag, ec);
}

void detect_previous_abnormal_exit() {
  auto path = runtime_marker_path();
  if (!path) return;
  auto text = read_text(*path);
  if (!text) return;
  auto previous = common::json::parse_strict(*text);
  if (!previous || !previous->is_object()) return;
  const auto status = previous->find("status");
  if (status == previous->end() || !status->is_string() || status->get<std::string>() != "running") return;
  json report = json::object();
  report["current_session_id"] = app_session_id();
  report["detected_at"] = rfc3339_now();
  report["previous_state"] = *previous;
  report["reason"] = "previous_run_did_not_exit_cleanly";
  const auto report_path = sibling(*path, kAbnormalExitFile);
  (void)common::write_file_atomic(report_path, pretty(report));
  common::logging::error(kTarget, session_prefix("[Runtime]") + "Detected previous abnormal exit. Report saved to " +
                                      report_path.string());
}

void install_panic_hook() {
  auto dir = app_log_dir();
  if (!dir) return;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  // A later install replaces the paths; a recorder on another thread keeps
  // the old ones until it is done with them.
  g_hook.store(std::make_shared<const HookPaths>(HookPaths{*dir / kPanicFile, *dir / kRuntimeStateFile}));
  fatal::prepare(*dir, app_session_id(), app_facts().product_name + ".log", main_thread_name());
  static std::once_flag once;
  std::call_once(once, [&] {
    // Fatal signals run on a stack of their own so a stack overflow of the
    // main thread can still be recorded.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
    std::set_terminate(on_terminate);
    // The async runtime's workers report the tasks that threw.
    common::panic::set_recorder([](std::string_view message) { record_panic(std::string(message)); });
  });
}

bool panic_hook_installed() { return g_hook.load() != nullptr; }

void record_panic(const std::optional<std::string>& message, const std::optional<std::string>& location) {
  write_panic(message ? *message : std::string("unknown panic payload"), location ? *location : std::string("unknown"));
}

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    record_panic(std::string(e.what()));
  } catch (...) {
    record_panic(std::nullopt);
  }
}

std::string capture_backtrace() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("{:>4}: {}\n", i, symbols ? demangle(symbols.get()[i]) : fmt::format("{}", frames[i]));
  }
  return out;
}

std::string current_thread_name() {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "unnamed";
  // A thread nobody named carries the name of the thread that started it.
  if (name == main_thread_name()) return "unnamed";
  return name;
}

common::Outcome get_abnormal_exit_report() {
  auto marker = runtime_marker_path();
  if (!marker) return std::unexpected(marker.error());
  const auto report_path = sibling(*marker, kAbnormalExitFile);
  const auto dump_path = sibling(*marker, kCrashDumpFile);
  auto dir = app_log_dir();
  if (!dir) return std::unexpected("Failed to get log dir: " + dir.error());
  const auto panic_path = *dir / kPanicFile;

  auto present = [](const fs::path& p) { return metadata_readable(p); };
  json dump = nullptr, panic = nullptr;
  if (present(dump_path))
    if (auto v = read_record(dump_path)) dump = *v;
  if (present(panic_path))
    if (auto v = read_record(panic_path)) panic = *v;

  json out = json::object();
  out["dump"] = dump;
  out["has_dump"] = !dump.is_null();
  out["has_panic"] = !panic.is_null();
  out["has_crash_evidence"] = !dump.is_null() || !panic.is_null();
  out["panic"] = panic;
  out["has_abnormal_exit"] = false;
  if (!present(report_path)) return out;
  auto text = read_text(report_path);
  if (!text) return std::unexpected("Failed to read abnormal exit report: " + text.error());
  auto parsed = common::json::parse_strict(*text);
  out["has_abnormal_exit"] = true;
  out["report"] = parsed ? *parsed : json{{"raw", *text}};
  out["report_path"] = report_path.string();
  return out;
}

common::Outcome clear_abnormal_exit_report() {
  auto remove = [](const fs::path& p, const char* what) -> std::expected<void, std::string> {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return {};
    if (!fs::remove(p, ec) && ec) return std::unexpected(std::string(what) + ec.message());
    return {};
  };
  auto marker = runtime_marker_path();
  if (!marker) return std::unexpected(marker.error());
  if (auto r = remove(sibling(*marker, kAbnormalExitFile), "Failed to remove abnormal exit report: "); !r)
    return std::unexpected(r.error());
  if (auto r = remove(sibling(*marker, kCrashDumpFile), "Failed to remove crash dump note: "); !r)
    return std::unexpected(r.error());
  auto dir = app_log_dir();
  if (!dir) return std::unexpected("Failed to get log dir: " + dir.error());
  if (auto r = remove(*dir / kPanicFile, "Failed to remove panic report: "); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace diagnostics
