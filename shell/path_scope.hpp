#pragma once
// Allow-list of local folders ("$HOME/**", "$APPDATA", ...). A path is judged
// after its symlinks are resolved, so a link inside the scope that points out
// of it is refused.
#include "shell/paths.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace shell {

class PathScope {
 public:
  enum class Verdict { Allowed, Traversal, OutOfScope };

  PathScope() = default;
  // Unknown variables and malformed patterns are skipped: they allow nothing.
  PathScope(const std::vector<std::string>& patterns, const PathResolver& resolver);

  // path: absolute, already percent-decoded.
  Verdict check(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::filesystem::path base;  // canonical
    bool recursive;              // "/**": the folder and everything below it
  };
  std::vector<Entry> entries_;
};

}  // namespace shell
