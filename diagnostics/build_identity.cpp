#include "diagnostics/build_identity.hpp"

#include "diagnostics/app_facts.hpp"
#include "diagnostics/runtime_records.hpp"
#include "diagnostics/session.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

#include <cstdlib>

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace diagnostics {
namespace {

bool valid_utf8(std::string_view s) { return common::utf8::lossy(s) == s; }

using common::json::or_null;

std::optional<std::string> text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string display(const fs::path& p) { return common::utf8::lossy(p.string()); }

}  // namespace

std::optional<std::string> env_or_compiled(const char* name, std::optional<std::string_view> built) {
  if (const char* v = std::getenv(name); v && valid_utf8(v)) {
    auto t = common::utf8::trim(v);
    if (!t.empty()) return std::string(t);
  }
  if (built) {
    auto t = common::utf8::trim(*built);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

std::string resolved_channel() { return env_or_compiled("BUILD_CHANNEL").value_or("official"); }

std::string resolved_debug_mode() {
  const auto mode = env_or_compiled("QE_DEBUG_MODE").value_or("release");
  if (mode == "debug-local" || mode == "debug-release") return mode;
  if (read_runtime_debug_config().enabled) return "runtime-debug";
  return mode;
}

ordered_json RuntimeDebugConfig::to_json() const {
  ordered_json j = ordered_json::object();
  j["enabled"] = enabled;
  j["native_webrtc_sender_verbose_logs"] = native_webrtc_sender_verbose_logs;
  j["updated_at"] = or_null(updated_at);
  return j;
}

std::optional<RuntimeDebugConfig> parse_runtime_debug_config(std::string_view text) {
  auto v = common::json::parse_strict(text);
  if (!v) return std::nullopt;
  RuntimeDebugConfig c;
  auto take = [&](const json* enabled, const json* verbose, const json* updated) -> bool {
    if (!enabled || !enabled->is_boolean()) return false;
    c.enabled = enabled->get<bool>();
    if (verbose && !verbose->is_null()) {
      if (!verbose->is_boolean()) return false;
      c.native_webrtc_sender_verbose_logs = verbose->get<bool>();
    }
    if (updated && !updated->is_null()) {
      if (!updated->is_string()) return false;
      c.updated_at = updated->get<std::string>();
    }
    return true;
  };
  if (v->is_object()) {
    auto find = [&](const char* k) -> const json* {
      auto it = v->find(k);
      return it == v->end() ? nullptr : &*it;
    };
    if (!take(find("enabled"), find("native_webrtc_sender_verbose_logs"), find("updated_at"))) return std::nullopt;
    return c;
  }
  if (v->is_array() && !v->empty() && v->size() <= 3) {
    const auto n = v->size();
    if (!take(&(*v)[0], n > 1 ? &(*v)[1] : nullptr, n > 2 ? &(*v)[2] : nullptr)) return std::nullopt;
    return c;
  }
  return std::nullopt;
}

RuntimeDebugConfig read_runtime_debug_config() {
  auto marker = runtime_marker_path();
  if (!marker) return {};
  auto text = read_text(marker->parent_path() / kDebugConfigFile);
  if (!text) return {};
  return parse_runtime_debug_config(*text).value_or(RuntimeDebugConfig{});
}

common::Outcome set_runtime_debug_enabled(bool enabled, bool sender_verbose_logs) {
  auto marker = runtime_marker_path();
  if (!marker) return std::unexpected(marker.error());
  RuntimeDebugConfig c{enabled, sender_verbose_logs, rfc3339_now()};
  const auto record = c.to_json();
  if (auto w = common::write_file_atomic(marker->parent_path() / kDebugConfigFile, pretty(record)); !w)
    return std::unexpected("Failed to write runtime debug config: " + w.error());
  (void)write_debug_session_summary();
  common::logging::info(kTarget, session_prefix("[Debug Runtime]") + "runtime_debug_enabled=" +
                                     std::string(yes_no(enabled)) + " sender_verbose_logs=" +
                                     std::string(yes_no(sender_verbose_logs)) + " updated_at=" + *c.updated_at);
  return record;
}

DebugPathEntry make_path_entry(std::string label, const fs::path& path) {
  return {std::move(label), display(path), metadata_readable(path)};
}

ordered_json DebugDiagnostics::to_json() const {
  ordered_json j = ordered_json::object();
  j["app_name"] = app_name;
  j["version"] = version;
  j["identifier"] = identifier;
  j["session_id"] = session_id;
  j["channel"] = channel;
  j["debug_mode"] = debug_mode;
  j["runtime_debug_enabled"] = runtime_debug_enabled;
  j["runtime_debug_sender_verbose_logs"] = runtime_debug_sender_verbose_logs;
  j["build_profile"] = build_profile;
  j["log_level"] = log_level;
  j["log_dir"] = log_dir;
  j["resource_dir"] = or_null(resource_dir);
  j["executable_path"] = or_null(executable_path);
  if (runtime_state) {
    ordered_json s = ordered_json::object();
    s["session_id"] = or_null(runtime_state->session_id);
    s["status"] = or_null(runtime_state->status);
    s["updated_at"] = or_null(runtime_state->updated_at);
    s["note"] = or_null(runtime_state->note);
    j["runtime_state"] = s;
  } else {
    j["runtime_state"] = nullptr;
  }
  j["has_abnormal_exit"] = has_abnormal_exit;
  j["has_dump"] = has_dump;
  j["dump_file"] = or_null(dump_file);
  if (recent_failure) {
    ordered_json f = ordered_json::object();
    f["source"] = recent_failure->source;
    f["title"] = recent_failure->title;
    f["detail"] = recent_failure->detail;
    f["captured_at"] = or_null(recent_failure->captured_at);
    j["recent_failure"] = f;
  } else {
    j["recent_failure"] = nullptr;
  }
  j["gstreamer_root"] = or_null(gstreamer_root);
  j["pkg_config"] = or_null(pkg_config);
  ordered_json entries = ordered_json::array();
  for (const auto& e : path_entries) {
    ordered_json o = ordered_json::object();
    o["label"] = e.label;
    o["path"] = e.path;
    o["exists"] = e.exists;
    entries.push_back(std::move(o));
  }
  j["path_entries"] = std::move(entries);
  return j;
}

std::expected<DebugDiagnostics, std::string> build_debug_diagnostics() {
  auto dir = app_log_dir();
  if (!dir) return std::unexpected("Failed to get log dir: " + dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("Failed to create log dir " + dir->string() + ": " + ec.message());
  auto marker = runtime_marker_path();
  if (!marker) return std::unexpected(marker.error());
  const auto report_path = marker->parent_path() / kAbnormalExitFile;
  const auto dump_path = marker->parent_path() / kCrashDumpFile;
  const auto panic_path = *dir / kPanicFile;
  const auto resources = resource_dir();
  const auto exe = executable_path();

  const auto state = read_record(*marker);
  const auto report = read_record(report_path);
  const auto dump = read_record(dump_path);
  const auto panic = read_record(panic_path);
  const auto debug = read_runtime_debug_config();

  DebugDiagnostics d;
  const auto& facts = app_facts();
  d.app_name = facts.product_name;
  d.version = facts.version;
  d.identifier = facts.identifier;
  d.session_id = app_session_id();
  d.channel = resolved_channel();
  d.debug_mode = resolved_debug_mode();
  d.runtime_debug_enabled = debug.enabled;
  d.runtime_debug_sender_verbose_logs = debug.native_webrtc_sender_verbose_logs;
  if (d.debug_mode == "debug-local" || d.debug_mode == "debug-release" || d.debug_mode == "runtime-debug") {
    d.log_level = "debug";
  } else {
    const char* verbose = std::getenv("QE_VERBOSE_LOGGING");
    d.log_level = verbose && std::string_view(verbose) == "1" ? "debug" : "info";
  }
  d.log_dir = display(*dir);
  if (resources) d.resource_dir = display(*resources);
  if (exe) d.executable_path = display(*exe);
  if (state) {
    d.runtime_state = DebugRuntimeStateSummary{text_of(*state, "session_id"), text_of(*state, "status"),
                                               text_of(*state, "updated_at"), text_of(*state, "note")};
  }
  d.has_abnormal_exit = metadata_readable(report_path);
  d.has_dump = dump.has_value();
  if (dump) d.dump_file = text_of(*dump, "dump_file");
  if (panic) {
    d.recent_failure = DebugFailureSummary{
        "panic", "最近一次 Backend Panic",
        text_of(*panic, "message").value_or("未知 panic") + " @ " + text_of(*panic, "location").value_or("未知位置"),
        text_of(*panic, "captured_at")};
  } else if (report) {
    std::optional<std::string> previous_status;
    if (report->is_object())
      if (auto it = report->find("previous_state"); it != report->end()) previous_status = text_of(*it, "status");
    d.recent_failure = DebugFailureSummary{"abnormal_exit", "最近一次异常退出",
                                           "reason=" + text_of(*report, "reason").value_or("unknown_reason") +
                                               " previous_status=" + previous_status.value_or("unknown"),
                                           text_of(*report, "detected_at")};
  } else if (dump) {
    d.recent_failure = DebugFailureSummary{"dump", "最近一次 Dump", text_of(*dump, "dump_file").value_or("未知 dump 文件"),
                                           text_of(*dump, "captured_at")};
  }
  d.gstreamer_root = env_or_compiled("GSTREAMER_ROOT_X86_64");
  d.pkg_config = env_or_compiled("PKG_CONFIG");
  d.path_entries.push_back(make_path_entry("日志目录", *dir));
  d.path_entries.push_back(make_path_entry("运行状态文件", *marker));
  d.path_entries.push_back(make_path_entry("异常退出报告", report_path));
  d.path_entries.push_back(make_path_entry("最新 dump 记录", dump_path));
  if (exe) d.path_entries.push_back(make_path_entry("程序可执行文件", *exe));
  if (resources) d.path_entries.push_back(make_path_entry("资源目录", *resources));
  return d;
}

common::Outcome get_debug_diagnostics() {
  auto d = build_debug_diagnostics();
  if (!d) return std::unexpected(d.error());
  return d->to_json();
}

std::expected<void, std::string> write_debug_session_summary() {
  auto marker = runtime_marker_path();
  if (!marker) return std::unexpected(marker.error());
  auto d = build_debug_diagnostics();
  if (!d) return std::unexpected(d.error());
  if (auto w = common::write_file_atomic(marker->parent_path() / kSessionSummaryFile, pretty(d->to_json())); !w)
    return std::unexpected("Failed to write debug session summary: " + w.error());
  return {};
}

std::string startup_diagnostics_line(const DebugDiagnostics& d) {
  std::string paths;
  for (const auto& e : d.path_entries) {
    if (!paths.empty()) paths += ", ";
    paths += e.label + "=" + (e.exists ? "ok" : "missing");
  }
  return "[Debug Startup][session:" + d.session_id + "] app=" + d.app_name + " version=" + d.version +
         " identifier=" + d.identifier + " channel=" + d.channel + " mode=" + d.debug_mode +
         " profile=" + d.build_profile + " log_level=" + d.log_level + " log_dir=" + d.log_dir +
         " resource_dir=" + d.resource_dir.value_or("unavailable") +
         " executable=" + d.executable_path.value_or("unavailable") +
         " abnormal_exit=" + std::string(yes_no(d.has_abnormal_exit)) +
         " has_dump=" + std::string(yes_no(d.has_dump)) + " paths=[" + paths + "]";
}

void log_startup_diagnostics() {
  auto d = build_debug_diagnostics();
  if (!d) {
    common::logging::warn(kTarget, session_prefix("[Debug Startup]") + "Failed to collect diagnostics: " + d.error());
    return;
  }
  common::logging::info(kTarget, startup_diagnostics_line(*d));
}

}  // namespace diagnostics
