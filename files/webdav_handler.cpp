#include "files/webdav_handler.hpp"

#include "common/blocking.hpp"
#include "common/temporaries.hpp"

#include "files/dav_path.hpp"
#include "files/dav_xml.hpp"
#include "files/request_parsing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <csignal>
#include <unistd.h>

namespace media_server {
namespace {

using http::Fd;
using http::Request;
using http::Response;
using http::bhttp::field;
using http::bhttp::status;
using http::bhttp::verb;

constexpr std::size_t kXmlBodyLimit = 1 << 20;
constexpr std::size_t kCopyBuffer = 1024 * 1024;
constexpr const char* kPropsAttr = "user.qvdav.props";
// Set on a folder once the server stores dead properties on anything in it:
// listings of folders without it skip the lookup per entry.
constexpr const char* kChildPropsAttr = "user.qvdav.childprops";
constexpr std::string_view kDav = "DAV:";
constexpr const char* kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

Response plain(status s) {
  Response r;
  r.status = s;
  return r;
}

Response xml_response(status s, std::string body) {
  Response r;
  r.status = s;
  r.headers.set(field::content_type, "application/xml; charset=utf-8");
  r.body = std::move(body);
  return r;
}

std::string random_hex() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Listings give most entries the same few times: the last one is kept.
const std::string& http_date_cached(std::time_t t) {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (t != last) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    text.assign(buf, std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm));
    last = t;
  }
  return text;
}

std::string iso_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string etag_of(const struct stat& st) {
  return fmt::format("\"{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

// Tables of constants only: nothing here is destroyed at exit while a
// server loop may still answer.
std::string_view content_type_of(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"txt", "text/plain; charset=utf-8"}, {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},  {"css", "text/css"},
      {"js", "text/javascript"},            {"json", "application/json"},
      {"xml", "application/xml"},           {"png", "image/png"},
      {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                 {"webp", "image/webp"},
      {"svg", "image/svg+xml"},             {"heic", "image/heic"},
      {"mp4", "video/mp4"},                 {"m4v", "video/mp4"},
      {"mov", "video/quicktime"},           {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},               {"avi", "video/x-msvideo"},
      {"ts", "video/mp2t"},                 {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},                 {"aac", "audio/aac"},
      {"wav", "audio/wav"},                 {"flac", "audio/flac"},
      {"ogg", "audio/ogg"},                 {"pdf", "application/pdf"},
      {"zip", "application/zip"},           {"apk", "application/vnd.android.package-archive"},
  };
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto ext = name.substr(dot + 1);
  for (const auto& [known, type] : types) {
    if (known.size() == ext.size() &&
        std::equal(ext.begin(), ext.end(), known.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return type;
  }
  return "application/octet-stream";
}

// ---- dead properties -------------------------------------------------------

using DeadProps = std::vector<std::pair<dav::QName, std::string>>;

std::string xattr_path(const dav::Location& loc) {
  return fmt::format("/proc/self/fd/{}/{}", loc.dir, loc.name);
}

DeadProps load_props(const dav::Location& loc) {
  std::string buf(4096, '\0');
  ssize_t n;
  for (int attempt = 0; attempt < 3; ++attempt) {
    n = loc.is_root() ? ::fgetxattr(loc.dir, kPropsAttr, buf.data(), buf.size())
                      : ::lgetxattr(xattr_path(loc).c_str(), kPropsAttr, buf.data(), buf.size());
    if (n >= 0 || errno != ERANGE) break;
    buf.resize(buf.size() * 4);
  }
  DeadProps props;
  if (n <= 0) return props;
  auto doc = nlohmann::json::parse(std::string_view(buf.data(), static_cast<std::size_t>(n)), nullptr, false);
  if (!doc.is_array()) return props;
  for (const auto& e : doc) {
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[1].is_string() || !e[2].is_string()) continue;
    props.push_back({{e[0].get<std::string>(), e[1].get<std::string>()}, e[2].get<std::string>()});
  }
  return props;
}

bool has_props(const dav::Location& loc) {
  const ssize_t n = loc.is_root() ? ::fgetxattr(loc.dir, kPropsAttr, nullptr, 0)
                                  : ::lgetxattr(xattr_path(loc).c_str(), kPropsAttr, nullptr, 0);
  return n > 0;
}

bool children_may_have_props(int folder) { return ::fgetxattr(folder, kChildPropsAttr, nullptr, 0) >= 0; }

bool mark_children_have_props(int folder) {
  if (children_may_have_props(folder)) return true;
  return ::fsetxattr(folder, kChildPropsAttr, "1", 1, 0) == 0;
}

bool save_props(const dav::Location& loc, const DeadProps& props) {
  if (props.empty()) {
    const int rc = loc.is_root() ? ::fremovexattr(loc.dir, kPropsAttr)
                                 : ::lremovexattr(xattr_path(loc).c_str(), kPropsAttr);
    return rc == 0 || errno == ENODATA;
  }
  auto doc = nlohmann::json::array();
  for (const auto& [name, value] : props) doc.push_back({name.ns, name.name, value});
  std::string bytes;
  try {
    bytes = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // The folder is marked first: a property stored must show in its listings.
  if (!loc.is_root() && !mark_children_have_props(loc.dir)) return false;
  const int rc = loc.is_root()
                     ? ::fsetxattr(loc.dir, kPropsAttr, bytes.data(), bytes.size(), 0)
                     : ::lsetxattr(xattr_path(loc).c_str(), kPropsAttr, bytes.data(), bytes.size(), 0);
  return rc == 0;
}

void copy_props_fd(int from, int to) {
  std::string buf(65536, '\0');
  const ssize_t n = ::fgetxattr(from, kPropsAttr, buf.data(), buf.size());
  if (n > 0) ::fsetxattr(to, kPropsAttr, buf.data(), static_cast<std::size_t>(n), 0);
}

// ---- bodies ----------------------------------------------------------------

struct BodyError {
  status code;
};

http::awaitable<std::expected<std::string, BodyError>> read_small_body(Request& req) {
  std::string out;
  if (!req.has_body()) co_return out;
  if (req.content_length && *req.content_length > kXmlBodyLimit)
    co_return std::unexpected(BodyError{status::payload_too_large});
  char buf[16384];
  while (true) {
    const auto n = co_await req.body->read_some(buf, sizeof buf);
    if (req.body->failed()) co_return std::unexpected(BodyError{status::bad_request});
    if (n == 0) break;
    if (out.size() + n > kXmlBodyLimit) co_return std::unexpected(BodyError{status::payload_too_large});
    out.append(buf, n);
  }
  co_return out;
}

// ---- file-system helpers -----------------------------------------------------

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

// Uploads and copies in progress live under these names until renamed.
bool is_transient_name(std::string_view name) {
  return (name.starts_with(".qv-upload-") || name.starts_with(".qv-copy-")) && name.ends_with(".part");
}

struct Entry {
  std::string name;
  struct stat st;
};

// Calls fn(name, stat) for the folder's entries that are plain files or
// folders; links and the rest are hidden. `sorted`: in name order (only the
// names are sorted and kept, each entry is stated when its turn comes);
// otherwise in the folder's own order, each stated as it is read. `counted`
// hears the number of names first.
template <class Fn, class Counted>
void for_each_entry(const dav::Location& loc, bool sorted, Fn&& fn, Counted&& counted) {
  // A description of its own: the kept root's read position is shared.
  const int fd = ::openat(loc.dir, loc.is_root() ? "." : loc.name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const auto listed = [](const dirent* e) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) return false;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG && e->d_type != DT_DIR) return false;
    return !is_transient_name(e->d_name);
  };
  const auto visit = [&](const char* name) {
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    fn(std::string_view(name), st);
  };
  if (!sorted) {
    // Counted first (the names are read again from the cache), so that the
    // caller grows its answer once: copying a growing answer and faulting
    // in its fresh pages cost more than the listing itself.
    std::size_t n = 0;
    while (auto* e = ::readdir(d)) n += listed(e) ? 1 : 0;
    counted(n);
    ::rewinddir(d);
    while (auto* e = ::readdir(d))
      if (listed(e)) visit(e->d_name);
    ::closedir(d);
    return;
  }
  std::vector<std::string> names;
  while (auto* e = ::readdir(d))
    if (listed(e)) names.emplace_back(e->d_name);
  std::sort(names.begin(), names.end());
  counted(names.size());
  for (const auto& name : names) visit(name.c_str());
  ::closedir(d);
}

std::vector<Entry> list_dir(const dav::Location& loc) {
  std::vector<Entry> out;
  for_each_entry(
      loc, true, [&](std::string_view name, const struct stat& st) { out.push_back({std::string(name), st}); },
      [&](std::size_t n) { out.reserve(n); });
  return out;
}

// The location below `loc` that names one of its entries.
dav::Location child_of(const dav::Location& loc, const std::string& name) {
  dav::Location c;
  c.dir = loc.is_root() ? ::fcntl(loc.dir, F_DUPFD_CLOEXEC, 0)
                        : ::openat(loc.dir, loc.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  c.name = name;
  return c;
}

std::string href_of(const std::vector<std::string>& names, bool collection, std::string_view prefix = {}) {
  std::string h(prefix);
  for (const auto& n : names) {
    h += '/';
    h += dav::encode_path_segment(n);
  }
  if (collection || names.empty()) h += '/';
  return h;
}

// ---- PROPFIND ----------------------------------------------------------------

constexpr std::string_view kLiveProps[] = {"creationdate",   "getlastmodified", "getetag",       "getcontentlength",
                                           "getcontenttype", "resourcetype",    "supportedlock", "lockdiscovery"};
enum class Live : unsigned char {
  CreationDate,
  LastModified,
  Etag,
  Length,
  ContentType,
  ResourceType,
  SupportedLock,
  LockDiscovery,
  None,
};

Live live_of(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLiveProps); ++i)
    if (kLiveProps[i] == name) return static_cast<Live>(i);
  return Live::None;
}

const std::string& iso_date_cached(std::time_t t) {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (t != last) {
    text = iso_date(t);
    last = t;
  }
  return text;
}

void append_uint(std::string& out, std::uint64_t v, int base = 10) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  out.append(buf, r.ptr);
}

// Appends the value of a live property (as XML); false when the resource
// has none (nothing appended then).
bool append_live(std::string& out, Live p, std::string_view file_name, const struct stat& st) {
  const bool dir = S_ISDIR(st.st_mode);
  switch (p) {
    case Live::CreationDate: out += iso_date_cached(st.st_mtim.tv_sec); return true;
    case Live::LastModified: out += http_date_cached(st.st_mtim.tv_sec); return true;
    case Live::Etag:
      if (dir) return false;
      // The entity tag as GET sends it; quotes need no escaping in text.
      out += '"';
      append_uint(out, static_cast<std::uint64_t>(st.st_size), 16);
      out += '-';
      append_uint(out, static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                           static_cast<std::uint64_t>(st.st_mtim.tv_nsec), 16);
      out += '"';
      return true;
    case Live::Length:
      if (dir) return false;
      append_uint(out, static_cast<std::uint64_t>(st.st_size));
      return true;
    case Live::ContentType:
      if (dir) return false;
      out += content_type_of(file_name);
      return true;
    case Live::ResourceType:
      if (dir) out += "<D:collection/>";
      return true;
    case Live::SupportedLock:
      out += "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";
      return true;
    case Live::LockDiscovery: return true;
    case Live::None: return false;
  }
  return false;
}

// A live property element with its value; false (nothing appended) when the
// resource has none. `names_only`: the empty element.
bool write_live(std::string& out, Live p, std::string_view file_name, const struct stat& st, bool names_only) {
  const auto name = kLiveProps[static_cast<std::size_t>(p)];
  const std::size_t mark = out.size();
  out += "<D:";
  out += name;
  out += '>';
  const std::size_t value = out.size();
  if (!append_live(out, p, file_name, st)) {
    out.resize(mark);
    return false;
  }
  if (names_only || out.size() == value) {
    out.resize(value - 1);
    out += "/>";
    return true;
  }
  out += "</D:";
  out += name;
  out += '>';
  return true;
}

void open_prop(std::string& out, const dav::QName& q) {
  if (q.ns == kDav) {
    out += "<D:";
    out += q.name;
  } else if (q.ns.empty()) {
    out += '<';
    out += q.name;
    out += " xmlns=\"\"";
  } else {
    out += "<R:";
    out += q.name;
    out += " xmlns:R=\"";
    out += dav::xml_escape(q.ns);
    out += '"';
  }
}

void close_prop(std::string& out, const dav::QName& q) {
  out += q.ns == kDav ? "</D:" : q.ns.empty() ? "</" : "</R:";
  out += q.name;
  out += '>';
}

void write_prop(std::string& out, const dav::QName& q, std::string_view value) {
  open_prop(out, q);
  if (value.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  out += value;
  close_prop(out, q);
}

void append_propstat(std::string& out, std::string_view props, std::string_view status_line) {
  out += "<D:propstat><D:prop>";
  out += props;
  out += "</D:prop><D:status>HTTP/1.1 ";
  out += status_line;
  out += "</D:status></D:propstat>";
}

bool wants_dead_props(const dav::PropfindRequest& req) {
  return req.kind != dav::PropfindRequest::Kind::Prop ||
         std::any_of(req.props.begin(), req.props.end(), [](const dav::QName& q) { return q.ns != kDav; });
}

// A PROPFIND's properties, looked up once for all the entries it lists.
struct PropPlan {
  const dav::PropfindRequest& req;
  std::vector<Live> live;  // Kind::Prop: per asked name, Live::None for the rest
  bool wants_dead;
  explicit PropPlan(const dav::PropfindRequest& r) : req(r), wants_dead(wants_dead_props(r)) {
    for (const auto& q : r.props) live.push_back(q.ns == kDav ? live_of(q.name) : Live::None);
  }
};

// One <D:response>. `may_have_dead`: the resource's dead properties are
// looked up (its folder is marked, or it was asked for by name). `href` is
// XML-escaped already.
void describe(std::string& out, const PropPlan& plan, std::string_view href, std::string_view file_name,
              const struct stat& st, const dav::Location& loc, bool may_have_dead) {
  const auto& req = plan.req;
  out += "<D:response><D:href>";
  out += href;
  out += "</D:href>";
  // The found properties go straight into the answer; the block's opening
  // is taken back when none was found and others are missing.
  const std::size_t block = out.size();
  out += "<D:propstat><D:prop>";
  const std::size_t first = out.size();
  // Reused from one entry to the next: a listing makes thousands.
  thread_local std::string missing;
  missing.clear();
  const DeadProps dead = may_have_dead && plan.wants_dead ? load_props(loc) : DeadProps{};
  switch (req.kind) {
    case dav::PropfindRequest::Kind::AllProp:
    case dav::PropfindRequest::Kind::PropName: {
      const bool names_only = req.kind == dav::PropfindRequest::Kind::PropName;
      for (std::size_t i = 0; i < std::size(kLiveProps); ++i)
        write_live(out, static_cast<Live>(i), file_name, st, names_only);
      for (const auto& [q, dv] : dead) write_prop(out, q, names_only ? "" : std::string_view(dv));
      break;
    }
    case dav::PropfindRequest::Kind::Prop:
      for (std::size_t i = 0; i < req.props.size(); ++i) {
        const auto& q = req.props[i];
        if (plan.live[i] != Live::None && write_live(out, plan.live[i], file_name, st, false)) continue;
        const auto found = std::find_if(dead.begin(), dead.end(), [&](const auto& d) { return d.first == q; });
        if (found != dead.end()) write_prop(out, q, found->second);
        else write_prop(missing, q, "");
      }
      break;
  }
  if (out.size() > first || missing.empty()) out += "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  else out.resize(block);
  if (!missing.empty()) append_propstat(out, missing, "404 Not Found");
  out += "</D:response>";
}

// An encoded path segment, XML-escaped, appended in runs.
void append_href_segment(std::string& out, std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::size_t run = 0;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto c = static_cast<unsigned char>(segment[i]);
    const bool plain = c > 0x20 && c < 0x7F && c != '"' && c != '#' && c != '%' && c != '<' && c != '>' &&
                       c != '?' && c != '[' && c != ']' && c != '\\' && c != '^' && c != '`' && c != '{' &&
                       c != '}' && c != '|' && c != '/' && c != '&';
    if (plain) continue;
    out.append(segment.data() + run, i - run);
    run = i + 1;
    if (c == '&') {
      out += "&amp;";
    } else {
      const char enc[3] = {'%', hex[c >> 4], hex[c & 0xF]};
      out.append(enc, 3);
    }
  }
  out.append(segment.data() + run, segment.size() - run);
}

// ---- the methods -----------------------------------------------------------

struct Target {
  std::vector<std::string> names;
  dav::Location loc;
  struct stat st {};
  bool exists = false;
};

enum class TargetError { BadPath, RootMissing, ParentMissing, Io };

std::expected<Target, TargetError> open_target(const std::string& root, std::string_view raw_path) {
  auto names = dav::split_path(dav::percent_decode(raw_path));
  if (!names) return std::unexpected(TargetError::BadPath);
  auto loc = dav::resolve(root, *names);
  if (!loc) {
    switch (loc.error()) {
      case dav::ResolveError::RootMissing: return std::unexpected(TargetError::RootMissing);
      case dav::ResolveError::ParentMissing: return std::unexpected(TargetError::ParentMissing);
      case dav::ResolveError::Io: return std::unexpected(TargetError::Io);
    }
  }
  Target t;
  t.names = std::move(*names);
  t.loc = std::move(*loc);
  t.exists = dav::stat_at(t.loc, t.st) && (S_ISREG(t.st.st_mode) || S_ISDIR(t.st.st_mode));
  return t;
}

// Status for a target that cannot be opened: creating methods see a missing
// parent as a conflict, the others as not found.
status target_error_status(TargetError e, bool creates) {
  switch (e) {
    case TargetError::BadPath: return status::bad_request;
    case TargetError::RootMissing: return creates ? status::conflict : status::not_found;
    case TargetError::ParentMissing: return creates ? status::conflict : status::not_found;
    case TargetError::Io: return status::internal_server_error;
  }
  return status::internal_server_error;
}

// ---- conditional requests ------------------------------------------------------

enum class Precondition { Proceed, Failed, NotModified };

// The conditional headers against the resource as it is now, in the order
// HTTP gives them precedence. `safe`: GET and HEAD, which answer 304 where
// the others answer 412. Folders have no entity tag: only "*" matches them.
// `known_etag`: the entity tag of `st`, when the caller has it already.
Precondition preconditions(const Request& req, bool exists, const struct stat& st, bool safe,
                           const std::string* known_etag = nullptr) {
  const auto header = [&](field f) -> std::optional<std::string_view> {
    const auto it = req.headers.find(f);
    if (it == req.headers.end()) return std::nullopt;
    return it->value();
  };
  const std::optional<std::string> etag =
      exists && !S_ISDIR(st.st_mode) ? std::optional<std::string>(known_etag ? *known_etag : etag_of(st))
                                     : std::nullopt;
  const std::time_t modified = st.st_mtim.tv_sec;
  if (const auto im = header(field::if_match)) {
    if (!wire::etag_list_matches(*im, etag, exists, false)) return Precondition::Failed;
  } else if (const auto ius = header(field::if_unmodified_since)) {
    const auto date = wire::parse_http_date(*ius);
    if (date && exists && modified > *date) return Precondition::Failed;
  }
  if (const auto inm = header(field::if_none_match)) {
    if (wire::etag_list_matches(*inm, etag, exists, true)) return safe ? Precondition::NotModified : Precondition::Failed;
  } else if (const auto ims = header(field::if_modified_since); ims && safe && exists) {
    const auto date = wire::parse_http_date(*ims);
    // A date in the future is not a valid validator.
    if (date && *date <= std::time(nullptr) && modified <= *date) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// 412 for a failed precondition of a method that changes the resource.
std::optional<Response> refused_by_preconditions(const Request& req, bool exists, const struct stat& st) {
  if (preconditions(req, exists, st, false) == Precondition::Proceed) return std::nullopt;
  return plain(status::precondition_failed);
}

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
  const auto dir = dav::open_root(root);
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
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  while (true) {
    // Fill the buffer before writing: the socket hands over small chunks.
    std::size_t n = 0;
    while (n < kCopyBuffer) {
      const auto got = co_await req.body->read_some(buf.get() + n, kCopyBuffer - n);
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

http::awaitable<Response> do_propfind(const std::string& root, Request& req, std::string_view raw_path) {
  // Without a Depth header clients here expect the folder and its entries.
  int depth = 1;
  if (auto d = req.headers.find("Depth"); d != req.headers.end()) {
    depth = -1;
    if (d->value() == "0") depth = 0;
    else if (d->value() == "1") depth = 1;
    else if (d->value() != "infinity") co_return plain(status::bad_request);
  }
  auto body = co_await read_small_body(req);
  if (!body) co_return plain(body.error().code);
  auto parsed = dav::parse_propfind(*body);
  if (!parsed) co_return plain(status::bad_request);
  if (depth < 0) {
    // Whole-tree listings are refused: one request could walk any tree.
    co_return xml_response(status::forbidden,
                           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:error xmlns:D=\"DAV:\">"
                           "<D:propfind-finite-depth/></D:error>");
  }
  auto t = open_target(root, raw_path);
  if (!t) co_return plain(target_error_status(t.error(), false));
  if (!t->exists) co_return plain(status::not_found);
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">";
  const bool dir = S_ISDIR(t->st.st_mode);
  const PropPlan plan(*parsed);
  describe(out, plan, dav::xml_escape(href_of(t->names, dir, req.href_prefix)),
           t->names.empty() ? std::string_view() : std::string_view(t->names.back()), t->st, t->loc, true);
  if (dir && depth == 1) {
    // The entries' dead properties are read only where the server stored some.
    dav::Location dir_loc;
    bool entries_may_have_dead = false;
    if (plan.wants_dead) {
      dir_loc = child_of(t->loc, std::string());
      entries_may_have_dead = dir_loc.dir >= 0 && children_may_have_props(dir_loc.dir);
    }
    const std::string base = dav::xml_escape(href_of(t->names, true, req.href_prefix));
    std::string href;
    // Unsorted: clients order listings themselves.
    for_each_entry(t->loc, false, [&](std::string_view name, const struct stat& st) {
      href = base;
      append_href_segment(href, name);
      if (S_ISDIR(st.st_mode)) href += '/';
      if (entries_may_have_dead) dir_loc.name = name;
      describe(out, plan, href, name, st, dir_loc, entries_may_have_dead);
    }, [&](std::size_t n) {
      out.reserve(out.size() + n * 400);
    });
  }
  out += "</D:multistatus>\n";
  co_return xml_response(status::multi_status, std::move(out));
}

http::awaitable<Response> do_proppatch(const std::string& root, Request& req, std::string_view raw_path) {
  auto body = co_await read_small_body(req);
  if (!body) co_return plain(body.error().code);
  auto ops = dav::parse_proppatch(*body);
  if (!ops) co_return plain(status::bad_request);
  auto t = open_target(root, raw_path);
  if (!t) co_return plain(target_error_status(t.error(), false));
  if (auto refused = refused_by_preconditions(req, t->exists, t->st)) co_return std::move(*refused);
  if (!t->exists) co_return plain(status::not_found);

  // All or nothing: one refused property fails the others with 424.
  bool refused = false;
  for (const auto& op : *ops) refused = refused || op.name.ns == kDav;
  std::string ok_props, bad_props, dep_props;
  bool stored = false;
  if (!refused) {
    DeadProps props = load_props(t->loc);
    for (const auto& op : *ops) {
      auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.first == op.name; });
      if (op.set) {
        if (it != props.end()) it->second = op.value_xml;
        else props.emplace_back(op.name, op.value_xml);
      } else if (it != props.end()) {
        props.erase(it);
      }
    }
    stored = save_props(t->loc, props);
  }
  for (const auto& op : *ops) {
    std::string& into = stored ? ok_props : (op.name.ns == kDav || !refused ? bad_props : dep_props);
    write_prop(into, op.name, "");
  }
  std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>";
  out += dav::xml_escape(href_of(t->names, S_ISDIR(t->st.st_mode), req.href_prefix));
  out += "</D:href>";
  if (!ok_props.empty()) append_propstat(out, ok_props, "200 OK");
  if (!bad_props.empty()) append_propstat(out, bad_props, refused ? "403 Forbidden" : "507 Insufficient Storage");
  if (!dep_props.empty()) append_propstat(out, dep_props, "424 Failed Dependency");
  out += "</D:response></D:multistatus>\n";
  co_return xml_response(status::multi_status, std::move(out));
}

http::awaitable<Response> do_lock(const std::string& root, Request& req, std::string_view raw_path) {
  auto body = co_await read_small_body(req);
  if (!body) co_return plain(body.error().code);
  auto owner = dav::parse_lockinfo_owner(*body);
  if (!owner) co_return plain(status::bad_request);
  auto t = open_target(root, raw_path);
  if (!t) co_return plain(target_error_status(t.error(), true));
  // An unmapped name is not created: in a receive folder an empty file left
  // by the lock would push the upload that follows to a "name (1)".
  const status s = status::ok;
  std::string depth = "infinity";
  if (auto d = req.headers.find("Depth"); d != req.headers.end() && d->value() == "0") depth = "0";
  const std::string token = fmt::format("opaquelocktoken:{}-{}", random_hex(), random_hex());
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>"
      "<D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:depth>{}</D:depth>{}<D:timeout>Second-3600</D:timeout>"
      "<D:locktoken><D:href>{}</D:href></D:locktoken><D:lockroot><D:href>{}</D:href></D:lockroot>"
      "</D:activelock></D:lockdiscovery></D:prop>\n",
      depth, owner->empty() ? std::string() : "<D:owner>" + *owner + "</D:owner>", token,
      dav::xml_escape(href_of(t->names, t->exists && S_ISDIR(t->st.st_mode), req.href_prefix)));
  Response r = xml_response(s, std::move(out));
  r.headers.set("Lock-Token", "<" + token + ">");
  co_return r;
}

}  // namespace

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

void expire_kept_files() { kept_files().expire(); }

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
    if (e->d_name[0] == '.' && is_stale(fd, e->d_name, now) && ::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  for (DIR* d : open_dirs) ::closedir(d);
  return removed;
}

WebdavHandler::WebdavHandler(std::filesystem::path root) : root_(root.string()) {}

http::awaitable<Response> WebdavHandler::handle(Request& req) const {
  // A fragment never belongs in a request; cutting it off could make a
  // DELETE hit the folder above the name the client meant.
  if (req.target.find('#') != std::string::npos) co_return plain(status::bad_request);
  const std::string raw_path(dav::target_path(req.target));
  switch (req.method) {
    case verb::options: {
      Response r;
      r.headers.set("DAV", "1");
      r.headers.set(field::allow, kAllow);
      co_return r;
    }
    case verb::get: co_return co_await do_get(root_, req, raw_path, false);
    case verb::head: co_return co_await do_get(root_, req, raw_path, true);
    case verb::put: co_return co_await do_put(root_, req, raw_path);
    case verb::delete_: co_return co_await do_delete(root_, req, raw_path);
    case verb::mkcol: co_return co_await do_mkcol(root_, req, raw_path);
    case verb::copy: co_return co_await do_copy_move(root_, req, raw_path, false);
    case verb::move: co_return co_await do_copy_move(root_, req, raw_path, true);
    case verb::propfind: co_return co_await do_propfind(root_, req, raw_path);
    case verb::proppatch: co_return co_await do_proppatch(root_, req, raw_path);
    case verb::lock: co_return co_await do_lock(root_, req, raw_path);
    case verb::unlock: {
      auto t = open_target(root_, raw_path);
      if (!t) co_return plain(target_error_status(t.error(), false));
      co_return plain(t->exists ? status::no_content : status::not_found);
    }
    default: {
      Response r = plain(status::method_not_allowed);
      r.headers.set(field::allow, kAllow);
      co_return r;
    }
  }
}

}  // namespace media_server
