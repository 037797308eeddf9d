#pragma once
// Stand-in for the desktop's "open" tool: opening a file, folder or address
// with its default application, and revealing a file in the file manager.
// Paths go as argv, never through a shell.
#include <expected>
#include <string>

namespace platform {

// xdg-open with the path as its one argument, not awaited. A path starting
// with "-" is refused (the tool would take it for an option).
std::expected<void, std::string> open_path(const std::string& path);

// The file manager's ShowItems over D-Bus (the folder opens with the file
// selected); without a file manager answering, the enclosing folder is
// opened. Runs in the background; nothing is reported.
void reveal_path(const std::string& path);

// "file:///a%20b" for "/a b".
std::string file_uri(const std::string& absolute_path);

}  // namespace platform
