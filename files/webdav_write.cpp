#include "files/webdav_methods.hpp"
#include "files/webdav_handler.hpp"

#include "common/blocking.hpp"
#include "common/temporaries.hpp"

#include "files/request_parsing.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

namespace files::methods {
namespace {

// An upload passes through this buffer from the socket to the file. Small
// enough to stay in the core's cache between the two copies: with 1 MiB the
// copy into the file read the buffer back from memory and an upload cost
// 2.5 to 4 times the CPU.
constexpr std::size_t kUploadBuffer = 64 * 1024;

bool copy_file_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  Fd in(::openat(from_dir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return false;
  const std::string tmp = ".qv-copy-" + std::to_string(::getpid()) + "-" + random_hex() + ".part";
  Fd out(::openat(to_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return false;
  bool ok = true;
  while (true) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      ok = false;
      break;
    }
    // Fallback for file systems without copy_file_range.
    std::vector<char> buf(kCopyBuffer);
    while (ok) {
      const ssize_t r = ::read(in.get(), buf.data(), buf.size());
      if (r == 0) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      for (ssize_t off = 0; off < r;) {
        const ssize_t w = ::write(out.get(), buf.data() + off, static_cast<std::size_t>(r - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          ok = false;
          break;
        }
        off += w;
      }
    }
    break;
  }
  if (ok) copy_props_fd(in.get(), out.get());
  if (ok && ::renameat(to_dir, tmp.c_str(), to_dir, to.c_str()) == 0) return true;
  ::unlinkat(to_dir, tmp.c_str(), 0);
  return false;
}

// Removes a file or a whole folder; links are removed, never followed.
bool remove_tree(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
  const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return false;
  DIR* d = ::fdopendir(sub);
  if (!d) {
    ::close(sub);
    return false;
  }
  bool ok = true;
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  for (const auto& n : names) ok = remove_tree(sub, n) && ok;
  ::closedir(d);
  return ok && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

bool copy_tree(int from_dir, const std::string& from, int to_dir, const std::string& to, bool deep) {
  struct stat st;
  if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISREG(st.st_mode)) return copy_file_at(from_dir, from, to_dir, to);
  if (!S_ISDIR(st.st_mode)) return true;  // links and devices are not copied
  if (::mkdirat(to_dir, to.c_str(), 0700) != 0) return false;
  Fd src(::openat(from_dir, from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Fd dst(::openat(to_dir, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src || !dst) return false;
  copy_props_fd(src.get(), dst.get());
  if (!deep) return true;
  if (children_may_have_props(src.get())) mark_children_have_props(dst.get());
  std::vector<std::string> names;
  {
    DIR* d = ::fdopendir(::fcntl(src.get(), F_DUPFD_CLOEXEC, 0));
    if (!d) return false;
    while (auto* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  bool ok = true;
  for (const auto& n : names) ok = copy_tree(src.get(), n, dst.get(), n, true) && ok;
  return ok;
}

}  // namespace

http::awaitable<Response> do_put(const std::string& root, Request& req, std::string_view raw_path) {
  if (req.headers.find(field::content_range) != req.headers.end()) co_return plain(status::bad_request);
  auto t = open_target(root, raw_path);
  if (!t) co_return plain(target_error_status(t.error(), true));
  if (t->loc.is_root()) co_return plain(status::method_not_allowed);
  struct stat existing {};
  const bool present = dav::stat_at(t->loc, existing);
  if (present && S_ISDIR(existing.st_mode)) co_return plain(status::method_not_allowed);
  if (!present && wire::has_control_byte(t->loc.name)) co_return plain(status::bad_request);
  if (auto refused = refused_by_preconditions(req, t->exists, t->st)) co_return std::move(*refused);

  // The body goes to a temporary name and replaces the target only when it
  // arrived whole, so a cut upload never shows under its final name.
  const std::string tmp = ".qv-upload-" + std::to_string(::getpid()) + "-" + random_hex() + ".part";
  Fd out(::openat(t->loc.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) co_return plain(errno == EACCES ? status::forbidden : status::internal_server_error);
  auto discard = [&] { ::unlinkat(t->loc.dir, tmp.c_str(), 0); };
  std::unique_ptr<char[]> buf(new char[kUploadBuffer]);
  while (true) {
    // Fill the buffer before writing: the socket hands over small chunks.
    std::size_t n = 0;
    while (n < kUploadBuffer) {
      const auto got = co_await req.body->read_some(buf.get() + n, kUploadBuffer - n);
      if (got == 0) break;
      n += got;
    }
    if (req.body->failed()) {
      discard();
      co_return plain(status::bad_request);
    }
    if (n == 0) break;
    for (std::size_t off = 0; off < n;) {
      const ssize_t w = ::write(out.get(), buf.get() + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        const bool full = errno == ENOSPC || errno == EDQUOT;
        discard();
        co_return plain(full ? status::insufficient_storage : status::internal_server_error);
      }
      off += static_cast<std::size_t>(w);
    }
  }
  // close reports late write errors of some file systems: check it.
  if (::close(out.release()) != 0) {
    discard();
    co_return plain(status::internal_server_error);
  }
  if (::renameat(t->loc.dir, tmp.c_str(), t->loc.dir, t->loc.name.c_str()) != 0) {
    discard();
    co_return plain(status::internal_server_error);
  }
  co_return plain(present ? status::no_content : status::created);
}

http::awaitable<Response> do_delete(const std::string& root, Request& req, std::string_view raw_path) {
  auto t = open_target(root, raw_path);
  if (!t) co_return plain(target_error_status(t.error(), false));
  if (t->loc.is_root()) co_return plain(status::forbidden);
  if (auto refused = refused_by_preconditions(req, t->exists, t->st)) co_return std::move(*refused);
  if (!t->exists) co_return plain(status::not_found);
  if (!remove_tree(t->loc.dir, t->loc.name)) co_return plain(status::internal_server_error);
  co_return plain(status::no_content);
}

http::awaitable<Response> do_mkcol(const std::string& root, Request& req, std::string_view raw_path) {
  if (req.has_body()) co_return plain(status::unsupported_media_type);
  auto t = open_target(root, raw_path);
  if (!t) co_return plain(target_error_status(t.error(), true));
  if (t->loc.is_root()) co_return plain(status::method_not_allowed);
  if (!t->exists && wire::has_control_byte(t->loc.name)) co_return plain(status::bad_request);
  if (::mkdirat(t->loc.dir, t->loc.name.c_str(), 0700) != 0) {
    if (errno == EEXIST) co_return plain(status::method_not_allowed);
    if (errno == ENOENT || errno == ENOTDIR) co_return plain(status::conflict);
    co_return plain(errno == EACCES ? status::forbidden : status::internal_server_error);
  }
  co_return plain(status::created);
}

http::awaitable<Response> do_copy_move(const std::string& root, Request& req, std::string_view raw_path, bool move) {
  const auto dest_header = req.headers.find("Destination");
  if (dest_header == req.headers.end()) co_return plain(status::bad_request);
  const std::string dest_target(dest_header->value());
  bool overwrite = true;
  if (auto ow = req.headers.find("Overwrite"); ow != req.headers.end()) {
    if (ow->value() == "F" || ow->value() == "f") overwrite = false;
    else if (ow->value() != "T" && ow->value() != "t") co_return plain(status::bad_request);
  }
  bool deep = true;
  if (auto depth = req.headers.find("Depth"); depth != req.headers.end()) {
    if (depth->value() == "0" && !move) deep = false;
    else if (depth->value() != "infinity") co_return plain(status::bad_request);
  }
  auto src = open_target(root, raw_path);
  if (!src) co_return plain(target_error_status(src.error(), false));
  if (auto refused = refused_by_preconditions(req, src->exists, src->st)) co_return std::move(*refused);
  if (!src->exists) co_return plain(status::not_found);
  if (src->loc.is_root()) co_return plain(status::forbidden);
  auto dst = open_target(root, dav::target_path(dest_target));
  if (!dst) co_return plain(target_error_status(dst.error(), true));
  if (dst->loc.is_root()) co_return plain(status::forbidden);
  // A resource cannot be copied or moved onto itself or into itself.
  if (dst->names.size() >= src->names.size() &&
      std::equal(src->names.begin(), src->names.end(), dst->names.begin()))
    co_return plain(status::forbidden);
  struct stat dst_st;
  const bool dst_present = dav::stat_at(dst->loc, dst_st);
  if (!dst_present && wire::has_control_byte(dst->loc.name)) co_return plain(status::bad_request);
  if (dst_present && !overwrite) co_return plain(status::precondition_failed);
  // What carries dead properties marks the folder it lands in.
  const bool carries_props = has_props(src->loc);
  // Removing and copying trees may take minutes: they run on the blocking
  // pool, so the loop every server shares goes on serving meanwhile.
  enum class Step { Done, RemoveFailed, Failed };
  struct Ended {
    Step step = Step::Done;
    int error = 0;  // errno of the thread that did the work
  };
  auto work = [&]() -> Ended {
    if (dst_present && !remove_tree(dst->loc.dir, dst->loc.name)) return {Step::RemoveFailed, errno};
    bool ok;
    if (move) {
      ok = ::renameat(src->loc.dir, src->loc.name.c_str(), dst->loc.dir, dst->loc.name.c_str()) == 0;
      if (!ok && errno == EXDEV) {
        ok = copy_tree(src->loc.dir, src->loc.name, dst->loc.dir, dst->loc.name, true) &&
             remove_tree(src->loc.dir, src->loc.name);
      }
    } else {
      ok = copy_tree(src->loc.dir, src->loc.name, dst->loc.dir, dst->loc.name, deep);
    }
    return ok ? Ended{} : Ended{Step::Failed, errno};
  };
  auto pending = common::run_blocking(work);
  const auto ended = co_await std::move(pending);
  if (!ended || ended->step == Step::RemoveFailed) co_return plain(status::internal_server_error);
  if (ended->step == Step::Failed)
    co_return plain(ended->error == ENOSPC ? status::insufficient_storage : status::internal_server_error);
  if (carries_props) mark_children_have_props(dst->loc.dir);
  co_return plain(dst_present ? status::no_content : status::created);
}

namespace {

bool is_stale(int dir, const char* name, std::time_t now) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  // Ours name their writer: gone with it, kept while it runs.
  if (common::temporary_owner(name)) return common::is_dead_temporary(name);
  if (is_transient_name(name)) {
    // Named before uploads carried their writer's id: one quiet this long has ended.
    constexpr std::time_t kQuiet = 300;
    return now - st.st_mtim.tv_sec >= kQuiet;
  }
  return false;
}

}  // namespace

}  // namespace files::methods

namespace files {

std::size_t remove_stale_temporaries(const std::filesystem::path& root) {
  constexpr std::size_t kMaxEntries = 200000;
  constexpr std::size_t kMaxDepth = 64;
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0, seen = 0;
  // Depth first, one open folder per level: a wide tree costs no more
  // descriptors than a deep one, and the depth is bounded.
  std::vector<DIR*> open_dirs;
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return 0;
  if (DIR* d = ::fdopendir(top)) open_dirs.push_back(d);
  else ::close(top);
  while (!open_dirs.empty() && seen < kMaxEntries) {
    DIR* dir = open_dirs.back();
    const int fd = ::dirfd(dir);
    auto* e = ::readdir(dir);
    if (!e) {
      ::closedir(dir);
      open_dirs.pop_back();
      continue;
    }
    ++seen;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    } else if (!folder && e->d_type != DT_REG) {
      continue;
    }
    if (folder) {
      if (open_dirs.size() > kMaxDepth) continue;
      const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      if (DIR* d = ::fdopendir(sub)) open_dirs.push_back(d);
      else ::close(sub);
      continue;
    }
    if (e->d_name[0] == '.' && methods::is_stale(fd, e->d_name, now) && ::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  for (DIR* d : open_dirs) ::closedir(d);
  return removed;
}

}  // namespace files
