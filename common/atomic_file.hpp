#pragma once
// Whole-file writes: the bytes go to a temporary file in the same folder, are
// flushed to disk, and replace the target by rename, so a crash or a full disk
// never leaves half a file under the target's name.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Creates missing parent folders. On failure the target is untouched and the
// temporary file is removed.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes);
// The same for a file made of pieces, written in order without joining them
// first (large files kept in memory as many small parts).
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const std::string_view> parts);

}  // namespace common
