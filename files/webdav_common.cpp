#include "files/webdav_methods.hpp"

#include "files/request_parsing.hpp"

#include "common/random.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>

namespace files::methods {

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
  return fmt::format("{:016x}", common::random_u64());
}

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

bool is_transient_name(std::string_view name) {
  return (name.starts_with(".qv-upload-") || name.starts_with(".qv-copy-")) && name.ends_with(".part");
}

std::vector<Entry> list_dir(const dav::Location& loc) {
  std::vector<Entry> out;
  for_each_entry(
      loc, true, [&](std::string_view name, const struct stat& st) { out.push_back({std::string(name), st}); },
      [&](std::size_t n) { out.reserve(n); });
  return out;
}

dav::Location child_of(const dav::Location& loc, const std::string& name) {
  dav::Location c;
  c.dir = loc.is_root() ? ::fcntl(loc.dir, F_DUPFD_CLOEXEC, 0)
                        : ::openat(loc.dir, loc.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  c.name = name;
  return c;
}

std::string href_of(const std::vector<std::string>& names, bool collection, std::string_view prefix) {
  std::string h(prefix);
  for (const auto& n : names) {
    h += '/';
    h += dav::encode_path_segment(n);
  }
  if (collection || names.empty()) h += '/';
  return h;
}

std::expected<Target, TargetError> open_target(const std::string& root, std::string_view raw_path) {
  auto names = dav::split_path(dav::percent_decode(raw_path));
  if (!names) return std::unexpected(TargetError::BadPath);
  auto loc = dav::resolve(root, *names);
  if (!loc) {
    switch (loc.error()) {
      case dav::ResolveError::RootMissing: return std::unexpected(TargetError::RootMissing);
      case dav::ResolveError::ParentMissing: return std::unexpected(TargetError::ParentMissing);
      case dav::ResolveError::NoDescriptors: return std::unexpected(TargetError::NoDescriptors);
      case dav::ResolveError::Io: return std::unexpected(TargetError::Io);
    }
  }
  Target t;
  t.names = std::move(*names);
  t.loc = std::move(*loc);
  t.exists = dav::stat_at(t.loc, t.st) && (S_ISREG(t.st.st_mode) || S_ISDIR(t.st.st_mode));
  return t;
}

status target_error_status(TargetError e, bool creates) {
  switch (e) {
    case TargetError::BadPath: return status::bad_request;
    case TargetError::RootMissing: return creates ? status::conflict : status::not_found;
    case TargetError::ParentMissing: return creates ? status::conflict : status::not_found;
    case TargetError::NoDescriptors: return status::service_unavailable;
    case TargetError::Io: return status::internal_server_error;
  }
  return status::internal_server_error;
}

Precondition preconditions(const Request& req, bool exists, const struct stat& st, bool safe,
                           const std::string* known_etag) {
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
    if (date && *date <= wire::now_seconds() && modified <= *date) return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

// 412 for a failed precondition of a method that changes the resource.
std::optional<Response> refused_by_preconditions(const Request& req, bool exists, const struct stat& st) {
  if (preconditions(req, exists, st, false) == Precondition::Proceed) return std::nullopt;
  return plain(status::precondition_failed);
}

}  // namespace files::methods
