#pragma once
// What this subsystem needs of the application around it: its identity, its
// folders, the clock forms of its records and the JSON style of its files.
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace diagnostics {

inline constexpr std::string_view kTarget = "quorvane_desktop";

struct AppFacts {
  std::string product_name;
  std::string version;     // "1.4.523", the package version as semantic-version text
  std::string identifier;  // the log folder is named after it
};
const AppFacts& app_facts();

// The application log folder, as the shell's path resolver places it. Fails
// only when no home folder can be found.
std::expected<std::filesystem::path, std::string> app_log_dir();
// The folder of the executable (the shell's resource folder) and the executable.
std::optional<std::filesystem::path> resource_dir();
std::optional<std::filesystem::path> executable_path();

// Local time in RFC 3339 with the numeric offset; the fraction has 3, 6 or 9
// digits and is left out when zero.
std::string rfc3339_now();
// strftime of the local time now, plus "%3f" for milliseconds.
std::string local_stamp(std::string_view format);

// Two-space pretty JSON without a trailing newline; invalid UTF-8 in texts is
// replaced rather than failing the write.
std::string pretty(const nlohmann::json& v);
std::string pretty(const nlohmann::ordered_json& v);

// Reads and parses a record; a missing, unreadable or invalid file gives nothing.
std::optional<nlohmann::json> read_record(const std::filesystem::path& path);
std::expected<std::string, std::string> read_text(const std::filesystem::path& path);

// The path's metadata can be read (present and reachable).
bool metadata_readable(const std::filesystem::path& path);

// "true" / "false".
inline std::string_view yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace diagnostics
