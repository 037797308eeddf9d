#pragma once
// Stand-in for the desktop's "open" tool: opening a file, folder or address
// with its default application, and revealing a file in the file manager.
// Paths go as argv, never through a shell.
#include <expected>
#include <string>
#include <vector>

namespace platform {

// xdg-open with the path as its one argument, not awaited. A path starting
// with "-" is refused (the tool would take it for an option). The macOS sound
// settings pane opens the desktop's sound settings instead (see below).
std::expected<void, std::string> open_path(const std::string& path);

// The interface asks for the macOS sound settings by the pane's path
// ("/System/Library/PreferencePanes/Sound.prefPane"); here that is the first of
// pavucontrol, GNOME's sound panel and KDE's audio module found on `search_path`
// (a PATH-style list). Empty for any other path, or when none is installed.
std::vector<std::string> settings_pane_command(const std::string& path, const std::string& search_path);

// True when `path` names a settings pane that settings_pane_command knows.
bool is_settings_pane(const std::string& path);

// The file manager's ShowItems over D-Bus (the folder opens with the file
// selected); without a file manager answering, the enclosing folder is
// opened. Runs in the background; nothing is reported.
void reveal_path(const std::string& path);

// "file:///a%20b" for "/a b".
std::string file_uri(const std::string& absolute_path);

}  // namespace platform
