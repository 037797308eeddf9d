#include "files/webdav_methods.hpp"
#include "files/webdav_handler.hpp"

#include "files/request_parsing.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>

namespace files::methods {
namespace {

std::string html_listing(const Target& t, std::string_view raw_path) {
  auto entries = list_dir(t.loc);
  std::string shown = "/";
  for (const auto& n : t.names) shown += n + "/";
  const std::string title = dav::xml_escape(dav::to_valid_utf8(shown));
  // Links relative to the folder: the client may reach it under a prefix.
  std::string base;
  if (!raw_path.empty() && raw_path.back() != '/' && !t.names.empty())
    base = dav::encode_path_segment(t.names.back()) + "/";
  // People read this page on their TVs: it speaks the interface's language.
  std::string out = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>文件列表 {0}</title></head>"
      "<body><h1>文件列表 {0}</h1><ul>\n",
      title);
  if (!t.names.empty())
    out += "<li><a href=\"" + (base.empty() ? std::string("../") : std::string("./")) + "\">上一级</a></li>\n";
  for (const auto& e : entries) {
    const bool dir = S_ISDIR(e.st.st_mode);
    out += fmt::format("<li><a href=\"{}{}{}\">{}{}</a>{}</li>\n", dav::xml_escape(base),
                       dav::xml_escape(dav::encode_path_segment(e.name)), dir ? "/" : "",
                       dav::xml_escape(dav::to_valid_utf8(e.name)), dir ? "/" : "",
                       dir ? std::string() : fmt::format("（{} 字节）", static_cast<std::uint64_t>(e.st.st_size)));
  }
  out += "</ul></body></html>\n";
  return out;
}

// ---- open files kept between GETs --------------------------------------------

// A plain file opened for GET, with what its answers say about it.
struct KeptFile {
  Fd fd;
  struct stat st {};
  std::string etag;
  std::string_view type;
};

bool unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The files a server thread sent lately, kept open for the next requests of
// the same path: a kept file is used only while its path below the kept root
// still names it unchanged, checked on every request with an lstat of the
// file (device, inode, type, size and both change times) and of each folder
// on the way (still that folder, not a link): a system call per name
// instead of open, fstat and close. So a file replaced, renamed, rewritten
// or made unreadable, or a folder on the way swapped for a link, is opened
// afresh (and refused), as without keeping. Unused for a few seconds a file
// is closed, so a deleted file's space is not held for long; a low
// descriptor limit keeps none.
class KeptFiles {
 public:
  std::shared_ptr<const KeptFile> find(const dav::OpenRoot* root, std::string_view raw_path) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->root.get() != root || it->raw_path != raw_path) continue;
      if (still_there(dav::root_fd(*root), *it)) {
        it->used = tick_;
        return it->file;
      }
      entries_.erase(it);
      return nullptr;
    }
    return nullptr;
  }
  // `rel`: the names below the root joined by '/'.
  void keep(std::shared_ptr<const dav::OpenRoot> root, std::string_view raw_path, std::string rel,
            std::shared_ptr<const KeptFile> file) {
    const std::size_t cap = capacity();
    if (cap == 0) return;
    Entry e{std::move(root), std::string(raw_path), std::move(rel), {}, std::move(file), tick_};
    // The folders on the way as they are now, after the file was opened: one
    // swapped in between is a link (nothing kept) or holds another file (the
    // next check fails).
    for (auto slash = e.rel.find('/'); slash != std::string::npos; slash = e.rel.find('/', slash + 1)) {
      Folder f{e.rel.substr(0, slash), 0, 0};
      struct stat st;
      if (::fstatat(dav::root_fd(*e.root), f.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return;
      f.dev = st.st_dev;
      f.ino = st.st_ino;
      e.folders.push_back(std::move(f));
    }
    if (entries_.size() >= cap) {
      entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; }));
    }
    entries_.push_back(std::move(e));
  }
  // Once a second on each server loop.
  void expire() {
    ++tick_;
    std::erase_if(entries_, [this](const Entry& e) { return tick_ - e.used > kIdleSeconds; });
  }
  void clear() { entries_.clear(); }

 private:
  static constexpr unsigned kIdleSeconds = 5;
  // A few per thread, none under a small descriptor limit.
  static std::size_t capacity() {
    static const std::size_t cap = [] {
      rlimit rl{};
      if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::size_t{0};
      if (rl.rlim_cur == RLIM_INFINITY) return std::size_t{16};
      return std::min<std::size_t>(static_cast<std::size_t>(rl.rlim_cur / 128), 16);
    }();
    return cap;
  }
  struct Folder {
    std::string path;  // below the root
    dev_t dev;
    ino_t ino;
  };
  struct Entry {
    std::shared_ptr<const dav::OpenRoot> root;
    std::string raw_path;  // as the client sent it
    std::string rel;       // decoded, below the root
    std::vector<Folder> folders;
    std::shared_ptr<const KeptFile> file;
    unsigned used;
  };
  static bool still_there(int root_fd, const Entry& e) {
    struct stat st;
    for (const auto& f : e.folders) {
      if (::fstatat(root_fd, f.path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_dev != f.dev || st.st_ino != f.ino)
        return false;
    }
    return ::fstatat(root_fd, e.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && unchanged(st, e.file->st);
  }
  std::vector<Entry> entries_;
  unsigned tick_ = 0;
};

KeptFiles& kept_files() {
  thread_local KeptFiles kept;
  return kept;
}

std::shared_ptr<KeptFile> described(Fd fd, const struct stat& st, std::string_view name) {
  auto f = std::make_shared<KeptFile>();
  f->fd = std::move(fd);
  f->st = st;
  f->etag = etag_of(st);
  f->type = content_type_of(name);
  return f;
}

// A plain file below the root opened in one step, no link followed on the
// way (the walk of open_target reaches the same file), or the thread's kept
// one; null when the path names anything else or cannot be opened so, and
// the walk answers.
std::shared_ptr<const KeptFile> open_plain_file(const std::string& root, std::string_view raw_path) {
  const auto& dir = dav::thread_root(root);
  if (!dir) return nullptr;
  auto& kept = kept_files();
  if (auto k = kept.find(dir.get(), raw_path)) return k;
  auto names = dav::split_path(dav::percent_decode(raw_path));
  if (!names || names->empty()) return nullptr;
  std::string rel;
  for (const auto& n : *names) {
    if (!rel.empty()) rel += '/';
    rel += n;
  }
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  auto open = [&] { return Fd(static_cast<int>(::syscall(SYS_openat2, dav::root_fd(*dir), rel.c_str(), &how, sizeof how))); };
  Fd fd = open();
  if (!fd && (errno == EMFILE || errno == ENFILE)) {
    // Out of descriptors: the kept ones go first.
    kept.clear();
    fd = open();
  }
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto file = described(std::move(fd), st, names->back());
  kept.keep(dir, raw_path, std::move(rel), file);
  return file;
}

}  // namespace

http::awaitable<Response> do_get(const std::string& root, Request& req, std::string_view raw_path, bool head) {
  Response r;
  r.head_only = head;
  std::shared_ptr<const KeptFile> file = open_plain_file(root, raw_path);
  if (!file) {
    auto t = open_target(root, raw_path);
    if (!t) co_return plain(target_error_status(t.error(), false));
    if (!t->exists) co_return plain(status::not_found);
    if (S_ISDIR(t->st.st_mode)) {
      switch (preconditions(req, true, t->st, true)) {
        case Precondition::Proceed: break;
        case Precondition::Failed: co_return plain(status::precondition_failed);
        case Precondition::NotModified: {
          Response nm = plain(status::not_modified);
          nm.head_only = true;
          co_return nm;
        }
      }
      r.headers.set(field::content_type, "text/html; charset=utf-8");
      r.body = html_listing(*t, raw_path);
      co_return r;
    }
    Fd fd(t->loc.is_root() ? -1 : ::openat(t->loc.dir, t->loc.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) co_return plain(errno == EACCES ? status::forbidden : status::not_found);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) co_return plain(status::not_found);
    file = described(std::move(fd), st, t->names.back());
  }
  const struct stat& st = file->st;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string& etag = file->etag;
  r.headers.set(field::content_type, file->type);
  r.headers.set(field::etag, etag);
  r.headers.set(field::last_modified, http_date_cached(st.st_mtim.tv_sec));
  r.headers.set(field::accept_ranges, "bytes");
  switch (preconditions(req, true, st, true, &etag)) {
    case Precondition::Proceed: break;
    case Precondition::Failed: co_return plain(status::precondition_failed);
    case Precondition::NotModified: {
      Response nm = plain(status::not_modified);
      nm.headers = r.headers;
      nm.headers.erase(field::content_type);
      nm.head_only = true;
      co_return nm;
    }
  }
  r.file_offset = 0;
  r.file_length = size;
  if (auto rh = req.headers.find(field::range); rh != req.headers.end()) {
    bool honour = true;
    if (auto ir = req.headers.find(field::if_range); ir != req.headers.end()) honour = wire::if_range_holds(ir->value(), etag, st.st_mtim.tv_sec, std::time(nullptr));
    wire::ByteRange range{};
    switch (honour ? wire::parse_range(rh->value(), size, range) : wire::RangeResult::None) {
      case wire::RangeResult::None:
        break;
      case wire::RangeResult::Unsatisfiable: {
        Response u = plain(status::range_not_satisfiable);
        u.headers.set(field::content_range, fmt::format("bytes */{}", size));
        co_return u;
      }
      case wire::RangeResult::One:
        r.status = status::partial_content;
        r.headers.set(field::content_range, fmt::format("bytes {}-{}/{}", range.first, range.last, size));
        r.file_offset = range.first;
        r.file_length = range.last - range.first + 1;
        break;
    }
  }
  r.file = std::shared_ptr<const Fd>(file, &file->fd);
  co_return r;
}

}  // namespace files::methods

namespace files {

void expire_kept_files() { methods::kept_files().expire(); }

}  // namespace files
