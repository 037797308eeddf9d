#include "files/webdav_methods.hpp"
#include "files/webdav_handler.hpp"

#include "files/request_parsing.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <memory>

#include <cstdio>
#include <unordered_map>

#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/statfs.h>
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
// still names it unchanged: the file (device, inode, type, size and both
// change times) and each folder on the way (still that folder, not a link).
// So a file replaced, renamed, rewritten or made unreadable, or a folder on
// the way swapped for a link, is opened afresh (and refused), as without
// keeping. Unused for a few seconds a file is closed, so a deleted file's
// space is not held for long; a low descriptor limit keeps none.
//
// The check is an lstat per name, unless the kernel watches the path for
// us: on a local file system each thread's inotify instance watches the
// root, every folder on the way and the file itself (the inodes the check
// found, not names). Every change that could make the path name something
// else (an entry of a watched folder moved, removed or replaced, a watched
// folder moved, removed or its permissions changed) or change the file
// (written, truncated, its attributes or links changed) queues an event
// before the system call that made it returns. The queue is read before
// every lookup, so an entry with no event since its last check is still
// what its path names, for the price of one read that finds nothing. A
// full check still runs once a second per entry, for what no event tells
// (a mount over a folder on the way, writes through a shared mapping, which
// leave the size alone but move the modification time).
class KeptFiles {
 public:
  KeptFiles() = default;
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;
  ~KeptFiles() {
    if (watch_fd_ >= 0) ::close(watch_fd_);  // its watches go with it
  }

  std::shared_ptr<const KeptFile> find(const dav::OpenRoot* root, std::string_view raw_path) {
    if (entries_.empty()) return nullptr;
    take_events();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->root.get() != root || it->raw_path != raw_path) continue;
      if (it->verified || still_there(dav::root_fd(*root), *it)) {
        // Events drained before the check and none since: what it saw holds
        // until the next event.
        it->verified = it->watched;
        it->used = tick_;
        return it->file;
      }
      drop(it);
      return nullptr;
    }
    return nullptr;
  }
  // `rel`: the names below the root joined by '/'.
  void keep(std::shared_ptr<const dav::OpenRoot> root, std::string_view raw_path, std::string rel,
            std::shared_ptr<const KeptFile> file) {
    const std::size_t cap = capacity();
    if (cap == 0) return;
    Entry e{std::move(root), std::string(raw_path), std::move(rel), {}, std::move(file), {}, false, false, tick_};
    const int root_fd = dav::root_fd(*e.root);
    // The folders on the way, walked without following links after the file
    // was opened: one swapped in between is a link (nothing kept) or holds
    // another file (the check below fails).
    std::vector<Fd> folder_fds;
    int dir = root_fd;
    for (auto slash = e.rel.find('/'); slash != std::string::npos; slash = e.rel.find('/', slash + 1)) {
      const auto from = e.folders.empty() ? 0 : e.folders.back().path.size() + 1;
      const std::string name = e.rel.substr(from, slash - from);
      Fd f(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!f || ::fstat(f.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
      e.folders.push_back({e.rel.substr(0, slash), st.st_dev, st.st_ino});
      dir = f.get();
      folder_fds.push_back(std::move(f));
    }
    // Watches first, then the check: a change after it queues an event, one
    // before it fails the check.
    if (watchable(root_fd)) {
      e.watched = watch(e, root_fd, kFolderEvents);
      for (const auto& f : folder_fds) e.watched = e.watched && watch(e, f.get(), kFolderEvents);
      e.watched = e.watched && watch(e, e.file->fd.get(), kFileEvents);
    }
    if (!still_there(root_fd, e)) {
      release(e);
      return;
    }
    e.verified = e.watched;
    if (entries_.size() >= cap) {
      drop(std::min_element(entries_.begin(), entries_.end(),
                            [](const Entry& a, const Entry& b) { return a.used < b.used; }));
    }
    entries_.push_back(std::move(e));
  }
  // Once a second on each server loop.
  void expire() {
    ++tick_;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (tick_ - it->used > kIdleSeconds) {
        release(*it);
        it = entries_.erase(it);
      } else {
        it->verified = false;
        ++it;
      }
    }
    // Instances are few per user (128 by default) and shared with every
    // other program: an idle thread holds none.
    if (entries_.empty() && watch_fd_ >= 0) {
      ::close(watch_fd_);
      watch_fd_ = -1;
      watch_users_.clear();
    }
  }
  void clear() {
    for (auto& e : entries_) release(e);
    entries_.clear();
  }

 private:
  static constexpr unsigned kIdleSeconds = 5;
  static constexpr std::uint32_t kFolderEvents =
      IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
  static constexpr std::uint32_t kFileEvents = IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB | IN_MODIFY;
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
    std::vector<int> watches;
    bool watched;   // the root, every folder on the way and the file
    bool verified;  // checked, and no event since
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
  // File systems whose every change goes through this kernel: on a network
  // or layered one, another machine or the layer below changes files
  // unseen, and each request checks.
  static bool local_file_system(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
      case EXT4_SUPER_MAGIC:  // also ext2 and ext3
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case TMPFS_MAGIC:
      case F2FS_SUPER_MAGIC:
        return true;
      default:
        return false;
    }
  }
  bool watchable(int root_fd) {
    if (!local_file_system(root_fd)) return false;
    if (watch_fd_ < 0 && init_tick_ != tick_ + 1) {
      init_tick_ = tick_ + 1;  // out of instances or descriptors: tried again in a second
      watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    }
    return watch_fd_ >= 0;
  }
  // Watches the inode `fd` refers to (not a name) for `e`.
  bool watch(Entry& e, int fd, std::uint32_t mask) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int wd = ::inotify_add_watch(watch_fd_, path, mask);
    if (wd < 0) return false;
    ++watch_users_[wd];
    e.watches.push_back(wd);
    return true;
  }
  void release(Entry& e) {
    for (const int wd : e.watches) {
      auto w = watch_users_.find(wd);
      if (w == watch_users_.end() || --w->second > 0) continue;
      watch_users_.erase(w);
      ::inotify_rm_watch(watch_fd_, wd);
    }
    e.watches.clear();
    e.watched = e.verified = false;
  }
  void drop(std::vector<Entry>::iterator it) {
    release(*it);
    entries_.erase(it);
  }
  // Every event clears the entries on that watch, which are checked again
  // when next asked for.
  void take_events() {
    if (watch_fd_ < 0) return;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(watch_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        // The queue cannot be read: no entry is trusted on its watches again.
        clear();
        ::close(watch_fd_);
        watch_fd_ = -1;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          for (auto& e : entries_) e.verified = false;
          continue;
        }
        if (ev->mask & IN_IGNORED) watch_users_.erase(ev->wd);  // the kernel dropped it (inode gone)
        for (auto& e : entries_) {
          if (std::find(e.watches.begin(), e.watches.end(), ev->wd) == e.watches.end()) continue;
          e.verified = false;
          if (ev->mask & IN_IGNORED) {
            std::erase(e.watches, ev->wd);
            e.watched = false;
          }
        }
      }
    }
  }
  std::vector<Entry> entries_;
  int watch_fd_ = -1;
  std::unordered_map<int, unsigned> watch_users_;  // entries per watch
  unsigned tick_ = 0;
  unsigned init_tick_ = 0;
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
    if (!fd) {
      // Out of descriptors the file is there all the same: a client told
      // "not found" would drop it, one told "unavailable" tries again.
      if (errno == EMFILE || errno == ENFILE) co_return plain(status::service_unavailable);
      co_return plain(errno == EACCES ? status::forbidden : status::not_found);
    }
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
    if (auto ir = req.headers.find(field::if_range); ir != req.headers.end()) honour = wire::if_range_holds(ir->value(), etag, st.st_mtim.tv_sec, wire::now_seconds());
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
