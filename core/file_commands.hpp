#pragma once
// Local file commands: delete, open, preview bytes and reveal the files other
// devices sent, plus the two diagnostics answers fixed on this platform.
#include "common/outcome.hpp"
#include "core/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace core {

inline constexpr std::uint64_t kPreviewLimit = 52'428'800;

common::Outcome delete_local_file(const std::string& path);
common::Outcome open_file_externally(const std::string& path);
// The bytes travel as a JSON array of numbers; the value is a byte buffer
// that the reply writes out as that array (see json_bytes).
common::Outcome read_local_file_bytes(const std::string& path);
// The command: the read (up to 50 MiB) and the reply's text are made off
// the main thread, which would stall every window meanwhile.
boost::asio::awaitable<common::Outcome> read_local_file_bytes_off_main(std::string path);
common::Outcome reveal_file_in_explorer(const std::string& path);
void reveal_file_in_system_explorer(const std::string& path);
common::Outcome read_clipboard_file_paths();
common::Outcome describe_foreground_window(Host& app);

// A byte buffer as a value: replied as "[b0,b1,...]" without building one
// JSON number per byte.
inline constexpr std::uint64_t kByteArraySubtype = 0x42;
bool is_byte_array(const nlohmann::ordered_json& value);
std::string byte_array_text(const nlohmann::ordered_json& value);

}  // namespace core
