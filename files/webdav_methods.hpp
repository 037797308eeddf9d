#pragma once
// What the WebDAV handler's methods share: plain and XML answers, targets
// below the root, conditional requests, small bodies, folder listings and the
// dead properties kept in extended attributes. Internal to files/: the
// handler (webdav_handler.cpp) dispatches to the methods declared at the end.
//
// webdav_read.cpp: GET and HEAD with the files kept open between them.
// webdav_write.cpp: PUT, DELETE, MKCOL, COPY and MOVE, and crash clean-up.
// webdav_props.cpp: dead properties, PROPFIND, PROPPATCH and LOCK.
#include "files/dav_path.hpp"
#include "files/dav_xml.hpp"
#include "files/http_message.hpp"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files::methods {

using http::Fd;
using http::Request;
using http::Response;
using http::bhttp::field;
using http::bhttp::status;

inline constexpr std::size_t kXmlBodyLimit = 1 << 20;
inline constexpr std::size_t kCopyBuffer = 1024 * 1024;
inline constexpr std::string_view kDav = "DAV:";

// ---- answers and their headers -------------------------------------------

Response plain(status s);
Response xml_response(status s, std::string body);
std::string random_hex();
// Listings give most entries the same few times: the last one is kept.
const std::string& http_date_cached(std::time_t t);
std::string iso_date(std::time_t t);
std::string etag_of(const struct stat& st);
std::string_view content_type_of(std::string_view name);

// ---- bodies ----------------------------------------------------------------

struct BodyError {
  status code;
};

// An XML body of at most kXmlBodyLimit bytes.
http::awaitable<std::expected<std::string, BodyError>> read_small_body(Request& req);

// ---- targets ---------------------------------------------------------------

struct Target {
  std::vector<std::string> names;
  dav::Location loc;
  struct stat st {};
  bool exists = false;
};

enum class TargetError { BadPath, RootMissing, ParentMissing, NoDescriptors, Io };
std::expected<Target, TargetError> open_target(const std::string& root, std::string_view raw_path);

// Status for a target that cannot be opened: creating methods see a missing
// parent as a conflict, the others as not found; out of descriptors is 503.
status target_error_status(TargetError e, bool creates);

// ---- conditional requests --------------------------------------------------

enum class Precondition { Proceed, Failed, NotModified };

// The conditional headers against the resource as it is now, in the order
// HTTP gives them precedence. `safe`: GET and HEAD, which answer 304 where
// the others answer 412. Folders have no entity tag: only "*" matches them.
// `known_etag`: the entity tag of `st`, when the caller has it already.
Precondition preconditions(const Request& req, bool exists, const struct stat& st, bool safe,
                           const std::string* known_etag = nullptr);

// 412 for a failed precondition of a method that changes the resource.
std::optional<Response> refused_by_preconditions(const Request& req, bool exists, const struct stat& st);

// ---- folder listings -------------------------------------------------------

// Uploads and copies in progress live under these names until renamed.
bool is_transient_name(std::string_view name);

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
    // The names are read once and counted before any is visited, so that the
    // caller grows its answer once: copying a growing answer and faulting
    // in its fresh pages cost more than the listing itself. Reading the
    // folder a second time instead costs the file system its whole walk again.
    std::string names;
    std::size_t n = 0;
    while (auto* e = ::readdir(d)) {
      if (!listed(e)) continue;
      names.append(e->d_name);
      names.push_back('\0');
      ++n;
    }
    counted(n);
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) visit(names.c_str() + at);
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

std::vector<Entry> list_dir(const dav::Location& loc);

// The location below `loc` that names one of its entries.
dav::Location child_of(const dav::Location& loc, const std::string& name);

std::string href_of(const std::vector<std::string>& names, bool collection, std::string_view prefix = {});

// ---- dead properties (webdav_props.cpp) ------------------------------------

using DeadProps = std::vector<std::pair<dav::QName, std::string>>;

DeadProps load_props(const dav::Location& loc);
bool has_props(const dav::Location& loc);
// Whether the server stored dead properties on anything in the folder.
bool children_may_have_props(int folder);
bool mark_children_have_props(int folder);
bool save_props(const dav::Location& loc, const DeadProps& props);
void copy_props_fd(int from, int to);

// ---- the methods -----------------------------------------------------------

http::awaitable<Response> do_get(const std::string& root, Request& req, std::string_view raw_path, bool head);
http::awaitable<Response> do_put(const std::string& root, Request& req, std::string_view raw_path);
http::awaitable<Response> do_delete(const std::string& root, Request& req, std::string_view raw_path);
http::awaitable<Response> do_mkcol(const std::string& root, Request& req, std::string_view raw_path);
http::awaitable<Response> do_copy_move(const std::string& root, Request& req, std::string_view raw_path, bool move);
http::awaitable<Response> do_propfind(const std::string& root, Request& req, std::string_view raw_path);
http::awaitable<Response> do_proppatch(const std::string& root, Request& req, std::string_view raw_path);
http::awaitable<Response> do_lock(const std::string& root, Request& req, std::string_view raw_path);

}  // namespace files::methods
