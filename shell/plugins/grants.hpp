#pragma once
// The permission grants of the interface's windows: which window may call
// which plug-in command, and on which files, web addresses and programs.
// Resolved once from the application's capability; read-only afterwards.
// No Qt here: the table and every scope check are plain data and functions.
#include "shell/path_scope.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shell::plugins::grants {

// One permission of the capability allowing a command.
struct GrantEntry {
  const std::vector<std::string>* windows;  // label patterns ("main", ...)
  bool local_only = true;                   // only pages served by the application
  int scope = 0;                            // command scope number, 0: none
};

// The four windows of the capability, sorted by name.
const std::vector<std::string>& capability_windows();

// "plugin:<name>|<cmd>" -> its grant entries, in the table's order.
struct TableRow {
  std::string key;
  std::vector<GrantEntry> entries;
};
const std::vector<TableRow>& resolved_table();
// Grants of plug-ins this build adds beside the capability (the credential
// store standing in for the system keychain).
const std::vector<TableRow>& extra_table();

// Glob match of a window label against a pattern ('*' is any run of characters).
bool label_matches(std::string_view pattern, std::string_view label);

// True when the page's address is one of the application's own pages.
bool is_local_page(std::string_view page_url);

// The check done before any plug-in command. name: the full command name.
// Returns the command scope numbers of the matching entries, or the refusal
// text "Command <name> not allowed by ACL".
std::expected<std::vector<int>, std::string> check(std::string_view name, std::string_view window_label,
                                                   std::string_view page_url);

// The file-system plug-in's global scope, in its declared order (48 entries).
const std::vector<std::string>& fs_scope_patterns();

// "forbidden path: <path>" unless the path lies inside the scope.
std::expected<void, std::string> check_fs_path(const PathScope& scope, const std::filesystem::path& path);

// The HTTP allow-list. The hosts are deployment settings; an empty host allows nothing.
struct UrlPattern {
  std::string scheme;  // "https" or "http"
  std::string host;    // host, optionally ":port"
  std::string path;    // glob: '*' matches any run of characters
};
std::vector<UrlPattern> http_allow_list(std::string_view config_service_host, std::string_view version_service_host);

// "url not allowed on the configured scope: <url>" unless the address matches
// one of the patterns. Addresses with user info or dot segments never match.
std::expected<void, std::string> check_url(const std::vector<UrlPattern>& allow, std::string_view url);

// The shell plug-in has no execution scope: every program is refused.
std::string execute_refusal(std::string_view program);

// The opener's built-in rule for addresses: web, mail and telephone addresses.
bool opener_allows(std::string_view address);

}  // namespace shell::plugins::grants
