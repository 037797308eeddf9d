#include "files/webdav_router.hpp"

#include "common/base64.hpp"
#include "common/log.hpp"
#include "files/dav_path.hpp"
#include "files/router.hpp"
#include "files/webdav_handler.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>

#include <sys/stat.h>

namespace media_server {
namespace {

using http::Request;
using http::Response;
using http::bhttp::field;
using http::bhttp::verb;

constexpr std::string_view kLogTarget = "quorvane_desktop::media_server";
constexpr std::string_view kPrefix = "/nv_files";

struct ReceiveFolder {
  std::string_view name;
  bool messages;
  bool recorded_by_share;
};
constexpr ReceiveFolder kFolders[] = {
    {"Quorvane_Files", false, true},
    {"Quorvane_Messages", true, true},
    {".qe_file_transfer_inbox", false, false},
    {".qe_text_messages", true, false},
};

// Names handed to uploads that are still being written: a second upload of
// the same name sees them as taken although nothing is on disk yet.
struct Reservations {
  std::mutex m;
  std::multiset<std::string> names;
};

struct Context {
  std::string root;
  std::shared_ptr<const WebdavHandler> handler;
  AppHandle app;
  DavVariant variant;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::shared_ptr<Reservations> reservations;
};

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string> declared(const http::bhttp::fields& h, std::string_view name) {
  const auto it = h.find(name);
  if (it == h.end() || !visible_ascii(it->value())) return std::nullopt;
  return std::string(it->value());
}

// Where the path of a target starts: after scheme and authority in absolute form.
std::size_t path_start(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const auto s = target.find("://");
    if (s != std::string_view::npos) {
      const auto p = target.find('/', s + 3);
      return p == std::string_view::npos ? target.size() : p;
    }
  }
  return 0;
}

std::string path_and_query(std::string_view target) {
  auto pq = target.substr(path_start(target));
  const auto hash = pq.find('#');
  pq = pq.substr(0, hash);
  return pq.empty() ? std::string("/") : std::string(pq);
}

struct TargetParts {
  std::string before;  // scheme and authority, or empty
  std::string path;
  std::optional<std::string> query;
};

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  const auto ps = path_start(target);
  parts.before = std::string(target.substr(0, ps));
  auto rest = target.substr(ps);
  rest = rest.substr(0, rest.find('#'));
  const auto q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  return parts;
}

// Characters that may stand in a request target's path and query as sent.
bool parses_as_path_and_query(std::string_view pq) {
  if (pq.empty() || pq.front() != '/') return false;
  for (unsigned char c : pq)
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  return true;
}

// The prefix step on a target (the request's or a Destination header's):
// every leading "/nv_files" goes; returns what was cut off.
std::string apply_prefix(std::string& target) {
  auto parts = split_target(target);
  const std::string_view path = parts.path;
  if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return {};
  std::size_t cut = 0;
  while (path.substr(cut).starts_with(kPrefix)) cut += kPrefix.size();
  std::string pq(path.substr(cut));
  if (pq.empty()) pq = "/";
  if (parts.query) pq += "?" + *parts.query;
  // "/nv_filesX" leaves "X": not a path, so the target stays as it was.
  if (!parses_as_path_and_query(pq)) return {};
  target = parts.before + pq;
  return std::string(path.substr(0, cut));
}

std::string decode_path(std::string_view target) {
  return dav::to_valid_utf8(dav::percent_decode(split_target(target).path));
}

std::string_view trim_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

bool lies_in(std::string_view rel, std::string_view folder) {
  return rel == folder || (rel.size() > folder.size() && rel.substr(0, folder.size()) == folder && rel[folder.size()] == '/');
}

const ReceiveFolder* receive_folder_of(std::string_view rel) {
  for (const auto& f : kFolders)
    if (lies_in(rel, f.name)) return &f;
  return nullptr;
}

// lstat below the root through the confined resolver; false for paths that
// could leave the root.
bool stat_below(const std::string& root, std::string_view rel, struct stat& st) {
  auto names = dav::split_path(rel);
  if (!names) return false;
  auto loc = dav::resolve(root, *names);
  if (!loc) return false;
  return dav::stat_at(*loc, st);
}

// One spelling per name for the reservations: "a//b/./c" and "a/b/c" are
// the same file.
std::string reservation_key(std::string_view rel) {
  auto names = dav::split_path(rel);
  if (!names) return std::string(rel);
  std::string key;
  for (const auto& n : *names) key += (key.empty() ? "" : "/") + n;
  return key;
}

template <class Taken>
std::string free_path(std::string_view decoded, Taken&& taken) {
  const auto rel = trim_slashes(decoded);
  bool in_folder = false;
  for (const auto& f : kFolders) {
    if (rel.size() > f.name.size() && rel.substr(0, f.name.size()) == f.name && rel[f.name.size()] == '/') {
      in_folder = true;
      break;
    }
  }
  if (!in_folder || !taken(rel)) return std::string(decoded);
  const auto slash = rel.rfind('/');
  std::string parent = dav::to_valid_utf8(rel.substr(0, slash == std::string_view::npos ? 0 : slash));
  for (auto& c : parent)
    if (c == '\\') c = '/';
  const auto last = rel.substr(slash == std::string_view::npos ? 0 : slash + 1);
  std::string stem(last);
  std::optional<std::string> ext;
  const auto dot = last.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = std::string(last.substr(0, dot));
    const auto e = last.substr(dot + 1);
    if (!e.empty() && dav::is_valid_utf8(e)) ext = std::string(e);
  }
  if (stem.empty() || !dav::is_valid_utf8(stem)) stem = "file";
  for (int n = 1; n <= 9999; ++n) {
    const std::string name = ext ? fmt::format("{} ({}).{}", stem, n, *ext) : fmt::format("{} ({})", stem, n);
    std::string candidate = parent.empty() ? name : parent + "/" + name;
    if (!taken(candidate)) {
      for (auto& c : candidate)
        if (c == '\\') c = '/';
      return "/" + candidate;
    }
  }
  return std::string(decoded);
}

struct Credentials {
  std::string user, password;
};

std::optional<Credentials> basic_credentials(std::string_view value) {
  constexpr std::string_view scheme = "basic ";
  if (value.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return std::nullopt;
  auto decoded = common::base64::decode(value.substr(scheme.size()));
  if (!decoded || !dav::is_valid_utf8(*decoded)) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// Compares without an early exit, so timing does not tell how much matched.
bool same_secret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Decoded names may hold line breaks and other control bytes: written as
// \xNN so that a file name cannot forge a log line.
std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02X}", c);
    else out.push_back(ch);
  }
  return out;
}

std::string status_text(http::bhttp::status s) {
  return fmt::format("{} {}", static_cast<unsigned>(s), std::string_view(http::bhttp::obsolete_reason(s)));
}

std::string rfc3339_utc(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  const auto frac = static_cast<long>(ns % 1000000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    if (frac % 1000000 == 0) out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

Response unauthorized() {
  Response r;
  r.status = http::bhttp::status::unauthorized;
  r.headers.set(field::www_authenticate, "Basic realm=\"Quorvane\"");
  return r;
}

http::awaitable<Response> run_pipeline(std::shared_ptr<const Context> ctx, Request& req) {
  using common::logging::Level;
  auto log = [](Level level, std::string_view message) { common::logging::write(level, kLogTarget, message); };
  const bool share = ctx->variant == DavVariant::Media;
  const std::string_view tag = share ? "[WebDAV]" : "[TransferWebDAV]";

  const auto start = std::chrono::steady_clock::now();
  const std::string method = req.method_name;
  const std::string received_pq = path_and_query(req.target);
  const auto cl = declared(req.headers, "Content-Length");
  const std::string content_length = cl ? *cl : "unknown";
  const bool auth_present = req.headers.find(field::authorization) != req.headers.end();
  const auto from_ip = declared(req.headers, "x-qrv-sender-ip");
  const auto from_id = declared(req.headers, "x-qrv-device-id");
  const auto from_name = declared(req.headers, "x-qrv-device-name");
  const auto from_type = declared(req.headers, "x-qrv-device-type");
  std::optional<std::string> request_user;

  if (share) {
    log(Level::Info, fmt::format("[WebDAV][Request] method={} path={} content_length={} auth_header_present={}",
                                 method, received_pq, content_length, auth_present));
  }

  req.href_prefix = apply_prefix(req.target);
  // Destinations of COPY and MOVE name the same tree: the prefix goes there too.
  if (auto dest = req.headers.find("Destination"); dest != req.headers.end()) {
    std::string d(dest->value());
    apply_prefix(d);
    req.headers.set("Destination", d);
  }

  // Credentials are checked before the rename step looks at the disk, so an
  // unauthenticated client learns nothing about which names exist.
  if (share && ctx->username && ctx->password) {
    const auto path_now = path_and_query(req.target);
    const auto auth = req.headers.find(field::authorization);
    const auto creds = auth == req.headers.end() ? std::nullopt : basic_credentials(auth->value());
    if (!creds) {
      log(Level::Warn, fmt::format("[WebDAV][Auth] Unauthorized request: method={} path={} reason=missing_authorization_header",
                                   method, path_now));
      co_return unauthorized();
    }
    request_user = creds->user;
    const bool user_ok = same_secret(creds->user, *ctx->username);
    const bool password_ok = same_secret(creds->password, *ctx->password);
    if (!user_ok || !password_ok) {
      log(Level::Warn, fmt::format("[WebDAV][Auth] Unauthorized request: method={} path={} reason=credentials_mismatch",
                                   method, path_now));
      co_return unauthorized();
    }
  }

  // Rename step: the free name is chosen and reserved under one lock, so two
  // uploads of one name that arrive together get two files.
  std::optional<std::string> reserved;
  struct Release {
    Reservations& r;
    std::optional<std::string>& name;
    ~Release() {
      if (!name) return;
      std::lock_guard lk(r.m);
      if (auto it = r.names.find(*name); it != r.names.end()) r.names.erase(it);
    }
  } release{*ctx->reservations, reserved};
  if (req.method == verb::put) {
    const std::string decoded = decode_path(req.target);
    if (dav::split_path(dav::percent_decode(split_target(req.target).path))) {
      std::string candidate;
      {
        std::lock_guard lk(ctx->reservations->m);
        candidate = free_path(decoded, [&](std::string_view rel) {
          struct stat st;
          return ctx->reservations->names.contains(reservation_key(rel)) || stat_below(ctx->root, rel, st);
        });
        const auto rel = trim_slashes(candidate);
        if (receive_folder_of(rel)) {
          reserved = reservation_key(rel);
          ctx->reservations->names.insert(*reserved);
        }
      }
      if (candidate != decoded) {
        auto rebuilt = rebuild_request_uri_path(req.target, candidate);
        if (rebuilt) {
          if (share)
            log(Level::Info, fmt::format("[WebDAV][PUT] duplicate incoming path renamed original={} target={}",
                                         log_safe(decoded), log_safe(candidate)));
        } else {
          log(Level::Warn, fmt::format("{}[PUT] failed to rewrite duplicate incoming path original={} target={} error={}",
                                       tag, log_safe(decoded), log_safe(candidate), rebuilt.error()));
        }
      }
    }
  }

  const std::string effective_pq = path_and_query(req.target);
  if (share && effective_pq != received_pq) {
    log(Level::Info, fmt::format("[WebDAV][Request] rewritten_path original={} effective={}", received_pq, effective_pq));
  }
  const std::string decoded_effective = decode_path(req.target);
  const std::string rel(trim_slashes(decoded_effective));
  const std::string fs_path = rel.empty() ? ctx->root : (std::filesystem::path(ctx->root) / rel).string();

  Response res = co_await ctx->handler->handle(req);

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log(Level::Info, fmt::format("{}[Response] method={} path={} status={} elapsed_ms={}", tag, method, effective_pq,
                               status_text(res.status), elapsed));
  if (req.method != verb::put) co_return res;

  struct stat st;
  const bool have_meta = stat_below(ctx->root, rel, st);
  const std::uint64_t size = have_meta ? static_cast<std::uint64_t>(st.st_size) : 0;
  log(Level::Info, fmt::format("{}[PUT] path={} content_length={} disk_size={} status={} elapsed_ms={} fs_path={}", tag,
                               effective_pq, content_length, have_meta ? fmt::format("Some({})", size) : "None",
                               status_text(res.status), elapsed, log_safe(fs_path)));

  const auto code = static_cast<unsigned>(res.status);
  const ReceiveFolder* folder = receive_folder_of(rel);
  const bool recorded = folder && (!share || folder->recorded_by_share);
  if (code < 200 || code > 299 || !recorded || (have_meta && S_ISDIR(st.st_mode))) co_return res;

  IncomingFileTransferRecord record;
  std::string id_base = rel;
  for (auto& c : id_base)
    if (c == '/' || c == '\\') c = '_';
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  record.id = fmt::format("{}-{}-{}", id_base, size, now_ms);
  const auto last_slash = fs_path.rfind('/');
  const std::string last = fs_path.substr(last_slash == std::string::npos ? 0 : last_slash + 1);
  record.fileName = dav::is_valid_utf8(last) ? last : std::string();
  record.fileSize = size;
  record.remotePath = decoded_effective;
  record.localFilePath = dav::to_valid_utf8(fs_path);
  record.targetDirectory = folder->messages ? "/Quorvane_Messages" : "/Quorvane_Files";
  record.receivedAt = rfc3339_utc(std::chrono::system_clock::now());
  record.fromIp = from_ip;
  record.fromDeviceId = from_id;
  record.fromDeviceName = from_name;
  record.fromDeviceType = from_type;
  record.targetServiceRole = share ? "share" : "file_transfer";
  record.username = share && ctx->username && ctx->password ? request_user : std::nullopt;

  auto appended = append_incoming_record(ctx->app, record);
  if (appended) {
    if (ctx->app.emit) {
      try {
        ctx->app.emit("file-transfer-incoming-received", to_json(record));
      } catch (...) {
        // Delivery to the interface is best effort.
      }
    }
  } else {
    log(Level::Error, fmt::format("{}[PUT] failed to persist incoming transfer record path={} error={}", tag,
                                  effective_pq, appended.error()));
  }
  co_return res;
}

constexpr std::string_view kCorsMethods =
    "GET,POST,PUT,DELETE,OPTIONS,HEAD,PATCH,PROPFIND,PROPPATCH,MKCOL,COPY,MOVE,LOCK,UNLOCK";
constexpr std::string_view kCorsHeaders =
    "authorization,content-type,accept,origin,user-agent,cache-control,pragma,depth,destination,if,"
    "overwrite,translate,range,content-length,timeout,x-requested-with,x-qrv-sender-ip,x-qrv-device-id,"
    "x-qrv-device-name,x-qrv-device-type,lock-token,xml";
constexpr std::string_view kVary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

http::awaitable<Response> cors_layer(std::shared_ptr<const http::Handler> inner, Request& req) {
  std::optional<std::string> origin;
  if (auto o = req.headers.find(field::origin); o != req.headers.end() && cors_origin_allowed(o->value()))
    origin = std::string(o->value());
  if (req.method == verb::options) {
    Response r;
    if (origin) r.headers.set(field::access_control_allow_origin, *origin);
    r.headers.set(field::vary, kVary);
    r.headers.set(field::access_control_allow_methods, kCorsMethods);
    r.headers.set(field::access_control_allow_headers, kCorsHeaders);
    // WebDAV clients (litmus among them) refuse a server whose OPTIONS answer
    // does not name a compliance class.
    r.headers.set("DAV", "1");
    co_return r;
  }
  Response r = co_await (*inner)(req);
  if (origin) r.headers.set(field::access_control_allow_origin, *origin);
  r.headers.set(field::vary, kVary);
  co_return r;
}

}  // namespace

bool cors_origin_allowed(std::string_view origin) {
  if (origin == "corvel://localhost") return true;
  std::string_view rest;
  if (origin.starts_with("http://"))
    rest = origin.substr(7);
  else if (origin.starts_with("https://"))
    rest = origin.substr(8);
  else
    return false;
  // An origin is scheme://host[:port], nothing after it.
  std::string host;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const auto colon = rest.find(':');
    host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
    else if (rest.empty()) return false;
  }
  if (origin.back() == ':' || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254);
  }
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return false;
  const auto b = v6.to_bytes();
  return v6.is_loopback() || v6.is_link_local() || (b[0] & 0xFE) == 0xFC;
}

std::string build_non_conflicting_transfer_path(const std::filesystem::path& root, std::string_view decoded) {
  const std::string r = root.string();
  return free_path(decoded, [&](std::string_view rel) {
    struct stat st;
    return stat_below(r, rel, st);
  });
}

std::expected<void, std::string> rebuild_request_uri_path(std::string& target, std::string_view new_path) {
  auto parts = split_target(target);
  std::string path = dav::encode_path(new_path);
  if (path.empty()) path = "/";
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string pq = path;
  if (parts.query) pq += "?" + *parts.query;
  if (!parses_as_path_and_query(pq)) return std::unexpected(fmt::format("invalid uri path: {}", pq));
  target = parts.before + pq;
  return {};
}

std::shared_ptr<const Router> build_webdav_router(const std::filesystem::path& root, DavVariant variant, AppHandle app,
                                                  std::optional<std::string> username,
                                                  std::optional<std::string> password) {
  auto ctx = std::make_shared<Context>();
  ctx->root = root.string();
  ctx->handler = std::make_shared<const WebdavHandler>(root);
  ctx->app = std::move(app);
  ctx->variant = variant;
  if (variant == DavVariant::Media) {
    ctx->username = std::move(username);
    ctx->password = std::move(password);
  }
  ctx->reservations = std::make_shared<Reservations>();
  std::shared_ptr<const Context> cctx = ctx;
  auto pipeline = std::make_shared<const http::Handler>([cctx](Request& req) { return run_pipeline(cctx, req); });
  auto router = std::make_shared<Router>();
  router->handler = [pipeline](Request& req) { return cors_layer(pipeline, req); };
  return router;
}

}  // namespace media_server
