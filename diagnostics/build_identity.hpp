#pragma once
// Build values from the environment or the build, the runtime debug switch in
// the log folder, and the diagnostics record built from both and the runtime
// records.
#include "common/outcome.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

inline constexpr std::string_view kDebugConfigFile = "debug_runtime_config.json";
inline constexpr std::string_view kSessionSummaryFile = "debug_session_latest.json";

// The trimmed environment value, else the trimmed build-time value; nothing when both are blank.
std::optional<std::string> env_or_compiled(const char* name, std::optional<std::string_view> built = std::nullopt);
std::string resolved_channel();
std::string resolved_debug_mode();

struct RuntimeDebugConfig {
  bool enabled = false;
  bool native_webrtc_sender_verbose_logs = false;
  std::optional<std::string> updated_at;
  nlohmann::ordered_json to_json() const;
};
// Parses the switch file's text; nothing for anything not a valid switch.
std::optional<RuntimeDebugConfig> parse_runtime_debug_config(std::string_view text);
RuntimeDebugConfig read_runtime_debug_config();
common::Outcome set_runtime_debug_enabled(bool enabled, bool sender_verbose_logs);

struct DebugPathEntry {
  std::string label;
  std::string path;
  bool exists = false;
};
DebugPathEntry make_path_entry(std::string label, const std::filesystem::path& path);

struct DebugRuntimeStateSummary {
  std::optional<std::string> session_id, status, updated_at, note;
};

struct DebugFailureSummary {
  std::string source, title, detail;
  std::optional<std::string> captured_at;
};

struct DebugDiagnostics {
  std::string app_name, version, identifier, session_id, channel, debug_mode;
  bool runtime_debug_enabled = false, runtime_debug_sender_verbose_logs = false;
  std::string build_profile = "release";
  std::string log_level;
  std::string log_dir;
  std::optional<std::string> resource_dir, executable_path;
  std::optional<DebugRuntimeStateSummary> runtime_state;
  bool has_abnormal_exit = false, has_dump = false;
  std::optional<std::string> dump_file;
  std::optional<DebugFailureSummary> recent_failure;
  std::optional<std::string> gstreamer_root, pkg_config;
  std::vector<DebugPathEntry> path_entries;
  nlohmann::ordered_json to_json() const;
};

std::expected<DebugDiagnostics, std::string> build_debug_diagnostics();
common::Outcome get_debug_diagnostics();
std::expected<void, std::string> write_debug_session_summary();
// The "[Debug Startup]" line.
std::string startup_diagnostics_line(const DebugDiagnostics& d);
void log_startup_diagnostics();

}  // namespace diagnostics
