#include "files/dav_path.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace files::dav {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

bool segment_byte_kept(unsigned char c) {
  if (c < 0x20 || c >= 0x7F) return false;
  switch (c) {
    case ' ': case '"': case '#': case '%': case '<': case '>': case '?':
    case '[': case ']': case '\\': case '^': case '`': case '{': case '}': case '|':
    case '/':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (segment_byte_kept(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

std::string encode_path(std::string_view decoded_path) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto slash = decoded_path.find('/', start);
    out += encode_path_segment(decoded_path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string_view target_path(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    // absolute-form: scheme://authority/path?query
    const auto scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      const auto path_start = target.find('/', scheme_end + 3);
      if (path_start == std::string_view::npos) {
        return std::string_view{};
      }
      target.remove_prefix(path_start);
    }
  }
  const auto q = target.find_first_of("?#");
  return target.substr(0, q);
}

std::expected<std::vector<std::string>, PathError> split_path(std::string_view decoded) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    auto slash = decoded.find('/', start);
    if (slash == std::string_view::npos) slash = decoded.size();
    const auto seg = decoded.substr(start, slash - start);
    start = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos || seg.size() > NAME_MAX)
      return std::unexpected(PathError::BadRequest);
    names.emplace_back(seg);
  }
  return names;
}

struct OpenRoot {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  ~OpenRoot() {
    if (fd >= 0) ::close(fd);
  }
};

int root_fd(const OpenRoot& root) { return root.fd; }

namespace {

// Kept roots by path. Never destroyed: server loops may resolve while the
// process ends.
struct RootCache {
  struct Entry {
    std::shared_ptr<const OpenRoot> root;
    std::chrono::steady_clock::time_point checked;
  };
  std::mutex m;
  std::unordered_map<std::string, Entry> roots;
};

RootCache& root_cache() {
  static auto* cache = new RootCache;
  return *cache;
}

// Why this thread's last open of a root failed, read by resolve(): a folder
// that is there but could not be opened for want of descriptors is not missing.
thread_local int root_open_error = 0;

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

std::shared_ptr<const OpenRoot> open_root_now(const std::string& path) {
  auto r = std::make_shared<OpenRoot>();
  r->fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  root_open_error = r->fd < 0 ? errno : 0;
  struct stat st;
  if (r->fd < 0 || ::fstat(r->fd, &st) != 0) return nullptr;
  r->dev = st.st_dev;
  r->ino = st.st_ino;
  return r;
}

}  // namespace

std::shared_ptr<const OpenRoot> open_root(const std::string& path) { return thread_root(path); }

const std::shared_ptr<const OpenRoot>& thread_root(const std::string& path) {
  constexpr auto kRecheck = std::chrono::seconds(1);
  const auto now = std::chrono::steady_clock::now();
  // Each thread's last root first, without the lock: it carries the time
  // its root was last checked, so it is never older than the shared one.
  thread_local std::string last_path;
  thread_local RootCache::Entry last;
  if (last.root && last_path == path && now - last.checked < kRecheck) return last.root;
  auto& cache = root_cache();
  std::shared_ptr<const OpenRoot> kept;
  {
    std::lock_guard lk(cache.m);
    if (auto it = cache.roots.find(path); it != cache.roots.end()) {
      if (now - it->second.checked < kRecheck) {
        last_path = path;
        last = it->second;
        return last.root;
      }
      kept = it->second.root;
    }
  }
  // Checked or opened outside the lock: other requests keep the old one meanwhile.
  struct stat st;
  std::shared_ptr<const OpenRoot> fresh;
  if (kept && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == kept->dev && st.st_ino == kept->ino)
    fresh = std::move(kept);
  else
    fresh = open_root_now(path);
  std::lock_guard lk(cache.m);
  if (fresh) cache.roots[path] = {fresh, now};
  else cache.roots.erase(path);
  last_path = path;
  last = {std::move(fresh), now};
  return last.root;
}

Location::Location(Location&& o) noexcept
    : dir(std::exchange(o.dir, -1)), name(std::move(o.name)), root(std::move(o.root)) {}
Location& Location::operator=(Location&& o) noexcept {
  if (this != &o) {
    if (dir >= 0 && !root) ::close(dir);
    dir = std::exchange(o.dir, -1);
    name = std::move(o.name);
    root = std::move(o.root);
  }
  return *this;
}
Location::~Location() {
  if (dir >= 0 && !root) ::close(dir);
}

std::expected<Location, ResolveError> resolve(const std::string& root,
                                              const std::vector<std::string>& names) {
  auto kept = open_root(root);
  if (!kept)
    return std::unexpected(out_of_descriptors(root_open_error) ? ResolveError::NoDescriptors : ResolveError::RootMissing);
  if (names.size() <= 1) {
    Location loc;
    loc.dir = kept->fd;
    loc.root = std::move(kept);
    if (!names.empty()) loc.name = names.back();
    return loc;
  }
  int dir = kept->fd;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(dir, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    if (dir != kept->fd) ::close(dir);
    if (next < 0) {
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) return std::unexpected(ResolveError::ParentMissing);
      if (out_of_descriptors(err)) return std::unexpected(ResolveError::NoDescriptors);
      return std::unexpected(ResolveError::Io);
    }
    dir = next;
  }
  Location loc;
  loc.dir = dir;
  if (!names.empty()) loc.name = names.back();
  return loc;
}

bool stat_at(const Location& loc, struct stat& st) {
  if (loc.is_root()) return ::fstat(loc.dir, &st) == 0;
  return ::fstatat(loc.dir, loc.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace files::dav
