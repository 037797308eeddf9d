#pragma once
// Reads the sink's log files back into structured entries for the live
// debug-log page, and the page's window and export.
#include "common/outcome.hpp"
#include "host/host.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

inline constexpr std::size_t kDefaultHistoryLimit = 400;
inline constexpr std::size_t kMaxHistoryLimit = 2000;
inline constexpr std::string_view kDebugLogWindow = "debug-log-window";

struct DebugLogHistoryEntry {
  std::string timestamp;
  std::optional<std::string> session_id;
  std::string source;
  std::string level;
  std::string message;
  nlohmann::ordered_json to_json() const;
};

bool is_header_line(std::string_view line);
// One record: its header line and the continuation text below it.
std::optional<DebugLogHistoryEntry> parse_record(std::string_view header, std::string_view continuation);
std::string classify_source(std::string_view message);
// Every record of one file's text, in file order.
std::vector<DebugLogHistoryEntry> parse_log_text(std::string_view text);

std::expected<std::vector<DebugLogHistoryEntry>, std::string> recent_debug_log_history(
    const std::filesystem::path& folder, std::optional<std::uint64_t> limit);
common::Outcome get_recent_debug_log_history(std::optional<std::uint64_t> limit);
common::Outcome save_debug_log_view(const std::string& save_path, const std::string& content);

host::WindowSpec debug_log_window_spec();
common::Outcome show_or_create_debug_log_window(host::Host& app);

}  // namespace diagnostics
