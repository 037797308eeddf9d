#include "shell/path_scope.hpp"

#include <algorithm>

namespace fs = std::filesystem;

namespace shell {
namespace {

fs::path canonical_or_lexical(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

bool is_within(const fs::path& base, const fs::path& p) {
  auto [b, q] = std::mismatch(base.begin(), base.end(), p.begin(), p.end());
  // A trailing empty component ("/a/b/") counts as the folder itself.
  return b == base.end() || (std::next(b) == base.end() && b->empty());
}

}  // namespace

PathScope::PathScope(const std::vector<std::string>& patterns, const PathResolver& resolver) {
  for (const auto& pattern : patterns) {
    std::string_view p = pattern;
    bool recursive = false;
    if (p.ends_with("/**")) {
      recursive = true;
      p.remove_suffix(3);
    }
    std::optional<fs::path> base;
    if (p.starts_with("$")) {
      auto slash = p.find('/');
      base = resolver.resolve_variable(p.substr(0, slash));
      if (base && slash != std::string_view::npos) *base /= fs::path(p.substr(slash + 1));
    } else if (fs::path(p).is_absolute()) {
      base = fs::path(p);
    }
    if (!base) continue;
    entries_.push_back({canonical_or_lexical(*base), recursive});
  }
}

PathScope::Verdict PathScope::check(const fs::path& path) const {
  for (const auto& part : path)
    if (part == "..") return Verdict::Traversal;
  if (!path.is_absolute()) return Verdict::OutOfScope;
  const auto real = canonical_or_lexical(path);
  for (const auto& e : entries_) {
    if (e.recursive ? is_within(e.base, real) : real == e.base) return Verdict::Allowed;
  }
  return Verdict::OutOfScope;
}

}  // namespace shell
