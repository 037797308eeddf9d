#pragma once
// The temporary files our writers leave beside their targets carry the id of
// the writing process, so that a start after a crash can tell those of a
// process that is gone (removed) from those still being written (kept):
//   ".<name>.tmp-<pid>-<hex>"                    whole-file writes (atomic_file)
//   ".<pid>-<n>.qvdownload"                      WebDAV downloads
//   ".qv-<pid>-<hex>-<name>"                     video conversions
//   ".qv-upload-<pid>-<hex>.part", ".qv-copy-<pid>-<hex>.part"   WebDAV uploads and copies
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

namespace common {

// The writer's process id when `name` is one of the names above.
std::optional<pid_t> temporary_owner(std::string_view name);

// True when `name` is one of ours and its writer is not running (a process
// id now taken by another program counts as running: the file is kept).
bool is_dead_temporary(std::string_view name);

// Removes the plain files directly in `folder` that is_dead_temporary names;
// returns how many. A missing folder has none.
std::size_t remove_dead_temporaries(const std::filesystem::path& folder);

}  // namespace common
