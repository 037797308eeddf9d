#include "diagnostics/log_history.hpp"

#include "common/json.hpp"
#include "diagnostics/app_facts.hpp"
#include "diagnostics/session.hpp"

#include "host/host.hpp"

#include "common/ascii.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace diagnostics {
namespace {

using common::ascii::lower;

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool has_log_extension(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext.size() == 4 && lower(ext) == ".log";
}

}  // namespace

nlohmann::ordered_json DebugLogHistoryEntry::to_json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["timestamp"] = timestamp;
  j["session_id"] = common::json::or_null(session_id);
  j["source"] = source;
  j["level"] = level;
  j["message"] = message;
  return j;
}

bool is_header_line(std::string_view l) {
  return l.size() >= 25 && l[0] == '[' && l[11] == ']' && l[12] == '[' && l[21] == ']' && l[22] == '[';
}

std::string classify_source(std::string_view message) {
  const auto low = lower(message);
  if (contains(low, "adb") || contains(low, "mediaserver") || contains(low, "ffmpeg") || contains(low, "sidecar") ||
      contains(message, "[RTSP FFmpeg]"))
    return "sidecar";
  if (contains(message, "[Frontend]") || contains(message, "[Component Error]") || contains(message, "[Global Error]"))
    return "frontend";
  if (contains(message, "[Debug Startup]") || contains(message, "[Debug Runtime]") ||
      contains(message, "[Crash Recovery]") || contains(low, "panic") || contains(low, "abnormal exit"))
    return "runtime";
  if (contains(message, "[RTSP")) return "rtsp";
  if (contains(message, "[Native WebRTC]") || contains(message, "[WebRTC")) return "webrtc";
  return "backend";
}

std::optional<DebugLogHistoryEntry> parse_record(std::string_view header, std::string_view continuation) {
  std::string_view fields[4];
  std::size_t pos = 0;
  for (auto& f : fields) {
    if (pos >= header.size() || header[pos] != '[') return std::nullopt;
    const auto close = header.find(']', pos + 1);
    if (close == std::string_view::npos) return std::nullopt;
    f = header.substr(pos + 1, close - pos - 1);
    pos = close + 1;
  }
  const auto rest = common::utf8::trim(header.substr(pos));
  const auto extra = common::utf8::trim(continuation);
  std::string message;
  if (extra.empty()) message = rest;
  else if (rest.empty()) message = extra;
  else message = std::string(rest) + "\n" + std::string(extra);
  if (message.empty()) return std::nullopt;

  DebugLogHistoryEntry e;
  e.timestamp = std::string(fields[0]) + "T" + std::string(fields[1]);
  e.level = lower(fields[2]);
  if (const auto at = message.find("[session:"); at != std::string::npos) {
    const auto start = at + 9;
    if (const auto end = message.find(']', start); end != std::string::npos)
      e.session_id = message.substr(start, end - start);
  }
  e.source = classify_source(message);
  e.message = std::move(message);
  return e;
}

std::vector<DebugLogHistoryEntry> parse_log_text(std::string_view text) {
  std::vector<DebugLogHistoryEntry> out;
  std::optional<std::string_view> pending;
  std::string buffer;
  auto finish = [&] {
    if (!pending) return;
    if (auto e = parse_record(*pending, buffer)) out.push_back(std::move(*e));
  };
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_header_line(line)) {
      finish();
      buffer.clear();
      pending = line;
    } else if (pending) {
      if (!buffer.empty()) buffer += '\n';
      buffer += line;
    }
  }
  finish();
  return out;
}

std::expected<std::vector<DebugLogHistoryEntry>, std::string> recent_debug_log_history(
    const fs::path& folder, std::optional<std::uint64_t> limit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected("Failed to read app log dir " + folder.string() + ": " + ec.message());
  struct Candidate {
    fs::path path;
    std::optional<fs::file_time_type> mtime;
  };
  std::vector<Candidate> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (!has_log_extension(p)) continue;
    std::error_code mec;
    auto t = fs::last_write_time(p, mec);
    files.push_back({p, mec ? std::nullopt : std::optional(t)});
  }
  std::stable_sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) {
    if (a.mtime && b.mtime) return *a.mtime > *b.mtime;
    return a.mtime.has_value() && !b.mtime.has_value();
  });
  if (files.empty()) return std::unexpected(std::string("当前没有找到可读取的日志文件"));
  const std::size_t keep =
      limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*limit, kMaxHistoryLimit)) : kDefaultHistoryLimit;
  // Nothing is asked for: an empty list rather than the no-parsable-file text.
  if (keep == 0) return std::vector<DebugLogHistoryEntry>{};
  for (const auto& f : files) {
    auto text = read_text(f.path);
    if (!text) return std::unexpected("Failed to read app log file " + f.path.string() + ": " + text.error());
    if (common::utf8::lossy(*text) != *text)
      return std::unexpected("Failed to read app log file " + f.path.string() +
                             ": stream did not contain valid UTF-8");
    auto entries = parse_log_text(*text);
    if (entries.size() > keep) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(keep));
    if (!entries.empty()) return entries;
  }
  return std::unexpected("未找到可解析的应用日志文件，最后检查文件=" + files.back().path.string());
}

common::Outcome get_recent_debug_log_history(std::optional<std::uint64_t> limit) {
  auto dir = app_log_dir();
  if (!dir) return std::unexpected("Failed to get app log dir: " + dir.error());
  // Lines still queued in the sink's writer belong in the history too.
  common::logging::flush();
  auto entries = recent_debug_log_history(*dir, limit);
  if (!entries) return std::unexpected(entries.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : *entries) out.push_back(e.to_json());
  return out;
}

common::Outcome save_debug_log_view(const std::string& save_path, const std::string& content) {
  const fs::path path(save_path);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("Failed to create debug log export dir: " + ec.message());
  }
  // Written aside and renamed, so a failed write never leaves half a view.
  if (auto w = common::write_file_atomic(path, content); !w)
    return std::unexpected("Failed to write debug log view: " + w.error());
  common::logging::info(kTarget, session_prefix("[Debug Runtime]") + "exported_live_debug_logs=" + save_path);
  return nullptr;
}

host::WindowSpec debug_log_window_spec() {
  host::WindowSpec s;
  s.label = std::string(kDebugLogWindow);
  s.url = "index.html#/debug-logs";
  s.title = "统一实时日志";
  s.width = 1220;
  s.height = 860;
  s.min_width = 920;
  s.min_height = 640;
  s.center = true;
  s.resizable = true;
  s.title_bar_overlay = true;
  s.hidden_title = true;
  s.additional_browser_args = std::string(host::kWebViewArgs);
  return s;
}

common::Outcome show_or_create_debug_log_window(host::Host& app) {
  auto& w = app.windows();
  if (w.exists(kDebugLogWindow)) {
    (void)w.show(kDebugLogWindow);
    (void)w.set_focus(kDebugLogWindow);
    return nullptr;
  }
  if (auto r = w.create(debug_log_window_spec()); !r) return std::unexpected(r.error());
  return nullptr;
}

}  // namespace diagnostics
