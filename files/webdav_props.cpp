#include "files/webdav_methods.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <charconv>

#include <sys/xattr.h>

namespace files::methods {
namespace {

constexpr const char* kPropsAttr = "user.qvdav.props";
// Set on a folder once the server stores dead properties on anything in it:
// listings of folders without it skip the lookup per entry.
constexpr const char* kChildPropsAttr = "user.qvdav.childprops";

std::string xattr_path(const dav::Location& loc) {
  return fmt::format("/proc/self/fd/{}/{}", loc.dir, loc.name);
}

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace files::methods
