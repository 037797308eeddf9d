#pragma once
// Request paths to file-system names. Every path a client sends is decoded,
// split and checked here before any file-system call, and names are then
// opened component by component below the root without following symbolic
// links, so nothing outside the served folder can be reached.
#include <sys/stat.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace files::dav {

// %XY (either letter case) stands for byte 0xXY; a lone '%' and '+' stay as they are.
std::string percent_decode(std::string_view text);
// Replaces byte sequences that are not UTF-8 with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// One path segment in its encoded form (no '/' expected inside).
std::string encode_path_segment(std::string_view segment);
// Encodes each segment of a decoded path, keeping the slashes.
std::string encode_path(std::string_view decoded_path);
// The path part of a request target: origin-form or absolute-form, no query.
std::string_view target_path(std::string_view target);

enum class PathError { BadRequest };

// Splits a percent-decoded path into its names. Empty and "." segments are
// dropped; "..", NUL bytes and names too long for the file system refuse
// the whole path.
std::expected<std::vector<std::string>, PathError> split_path(std::string_view decoded);

// The served folder held open by a resolve (see open_root).
struct OpenRoot;

// A name below the root: the open folder that holds it and the name itself.
// An empty name stands for the folder itself (the root).
struct Location {
  int dir = -1;  // owned, unless it is the shared root that `root` keeps open
  std::string name;
  std::shared_ptr<const OpenRoot> root;
  Location() = default;
  Location(Location&& o) noexcept;
  Location& operator=(Location&& o) noexcept;
  Location(const Location&) = delete;
  ~Location();
  bool is_root() const { return name.empty(); }
};

enum class ResolveError {
  RootMissing,    // the served folder cannot be opened
  ParentMissing,  // a folder on the way is missing, not a folder, or a link
  NoDescriptors,  // the process or the system is out of file descriptors: try later
  Io,
};

// The served folder, kept open from one request to the next: opened once per
// root path and checked against that path at most once a second, so a folder
// replaced or renamed under a running server is followed within a second. A
// root that cannot be opened is tried again on every call. Null when it
// cannot be opened; the descriptor stays valid while the pointer is held.
std::shared_ptr<const OpenRoot> open_root(const std::string& root);
// The same without taking a reference: valid on this thread until its next
// call of either (requests on many threads then share no written memory).
const std::shared_ptr<const OpenRoot>& thread_root(const std::string& root);
int root_fd(const OpenRoot& root);

// Opens every folder on the way with O_NOFOLLOW, so a link anywhere on the
// path is treated as missing. The walk starts at the kept root.
std::expected<Location, ResolveError> resolve(const std::string& root,
                                              const std::vector<std::string>& names);

// lstat of the location; false when nothing is there.
bool stat_at(const Location& loc, struct stat& st);

}  // namespace files::dav
