#include "files/webdav_router.hpp"

#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "common/log_level.hpp"
#include "files/dav_path.hpp"
#include "files/request_parsing.hpp"
#include "files/router.hpp"
#include "files/webdav_handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include <cctype>
#include <iterator>
#include <utility>
#include <cstring>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {
namespace {

using http::Request;
using http::Response;
using http::bhttp::field;
using http::bhttp::verb;
using common::escape_controls;

constexpr std::string_view kPipelineLog = "quorvane_desktop::media_server";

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

using Clock = std::chrono::steady_clock;

// Failed Basic logins per source address. After a failure the next check for
// that address waits a time that doubles with every further failure; checks
// that arrive together take turns, so parallel guesses gain nothing. A
// success forgets the address. Others are never held up by it.
class AuthThrottle {
 public:
  static constexpr auto kFirstDelay = std::chrono::milliseconds(100);
  static constexpr auto kMaxDelay = std::chrono::seconds(5);
  // A turn further ahead than this is not queued for: answered 401 at once.
  static constexpr auto kMaxQueue = std::chrono::seconds(10);
  static constexpr std::size_t kMaxAddresses = 4096;

  // When the check of a request from `addr` may run: now for an address
  // without failures; nullopt when the queue is too long.
  std::optional<Clock::time_point> reserve(const std::string& addr, Clock::time_point now) {
    std::lock_guard lk(m_);
    auto it = entries_.find(addr);
    if (it == entries_.end() || it->second.failures == 0) return now;
    auto& e = it->second;
    const auto turn = std::max(now, e.next_check);
    if (turn - now > kMaxQueue) return std::nullopt;
    e.next_check = turn + delay(e.failures);
    return turn;
  }
  void failed(const std::string& addr, Clock::time_point now) {
    std::lock_guard lk(m_);
    if (!entries_.contains(addr) && entries_.size() >= kMaxAddresses) evict(now);
    auto& e = entries_[addr];
    ++e.failures;
    e.next_check = std::max(e.next_check, now + delay(e.failures));
  }
  void succeeded(const std::string& addr) {
    std::lock_guard lk(m_);
    entries_.erase(addr);
  }

 private:
  struct Entry {
    unsigned failures = 0;
    Clock::time_point next_check{};
  };
  static Clock::duration delay(unsigned failures) {
    if (failures == 0) return Clock::duration::zero();
    const unsigned shift = std::min(failures - 1, 16u);
    return std::min<Clock::duration>(kFirstDelay * (1u << shift), kMaxDelay);
  }
  // Entries whose wait ended long ago go first, then the oldest.
  void evict(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.next_check + std::chrono::minutes(10) < now; });
    if (entries_.size() < kMaxAddresses) return;
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.next_check < b.second.next_check;
    });
    entries_.erase(oldest);
  }
  std::mutex m_;
  std::unordered_map<std::string, Entry> entries_;
};

struct Context {
  std::string root;
  std::shared_ptr<const WebdavHandler> handler;
  AppHandle app;
  DavVariant variant;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::shared_ptr<Reservations> reservations;
  wire::HostNames hosts;
  std::shared_ptr<AuthThrottle> throttle;
};

// Whether an IP address is one of this machine's (loopback included).
bool is_own_address(const boost::asio::ip::address& addr) {
  if (addr.is_loopback()) return true;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) return is_own_address(addr.to_v6().to_v4());
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (auto* a = list; a && !found; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET && addr.is_v4()) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      found = ntohl(in->sin_addr.s_addr) == addr.to_v4().to_uint();
    } else if (a->ifa_addr->sa_family == AF_INET6 && addr.is_v6()) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
      found = b == addr.to_v6().to_bytes();
    }
  }
  ::freeifaddrs(list);
  return found;
}

// A host of this machine: one of its names or one of its addresses.
bool is_this_machine(const wire::HostNames& names, const wire::Authority& a) {
  if (!a.ip_literal) return names.is_own_name(a.host);
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(a.host, ec);
  return !ec && is_own_address(addr);
}

// A COPY or MOVE Destination served by this same server: a path, or an
// absolute URI whose host is the request's Host or names this machine, on
// the port the request came in on (clients that leave the port out mean
// this server too).
bool destination_is_local(const wire::HostNames& names, std::string_view destination, std::string_view host_header,
                          std::uint16_t local_port) {
  if (destination.starts_with('/')) return true;
  const auto authority = wire::target_authority(destination);
  if (authority.empty()) return false;
  const auto dest = wire::parse_authority(authority);
  if (!dest || (dest->port && *dest->port != local_port)) return false;
  const auto host = wire::parse_authority(host_header);
  if (host && host->host == dest->host) return true;
  return is_this_machine(names, *dest);
}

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

// The lines every request writes are formatted into the thread's buffer, not
// a string of their own.
template <class... Args>
void log_line(common::logging::Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!common::logging::enabled(level)) return;
  thread_local fmt::memory_buffer line;
  line.clear();
  fmt::format_to(std::back_inserter(line), format, std::forward<Args>(args)...);
  common::logging::write(level, kPipelineLog, std::string_view(line.data(), line.size()));
}

Response unauthorized() {
  Response r;
  r.status = http::bhttp::status::unauthorized;
  r.headers.set(field::www_authenticate, "Basic realm=\"Quorvane\"");
  return r;
}

// The context and the inner handler are the router's, which outlives every
// request: taken by reference, so that requests on the server loops do not
// all count references on the same shared objects.
http::awaitable<Response> run_pipeline(const std::shared_ptr<const Context>& ctx, Request& req) {
  using common::logging::Level;
  auto log = [](Level level, std::string_view message) { common::logging::write(level, kPipelineLog, message); };
  const bool share = ctx->variant == DavVariant::Media;
  const std::string_view tag = share ? "[WebDAV]" : "[TransferWebDAV]";

  const auto start = std::chrono::steady_clock::now();
  const std::string& method = req.method_name;
  const std::string received_pq = wire::path_and_query(req.target);
  const auto cl = declared(req.headers, "Content-Length");
  const std::string content_length = cl ? *cl : "unknown";
  const bool auth_present = req.headers.find(field::authorization) != req.headers.end();
  // The sender's fields go into the record of an upload only.
  const bool put = req.method == verb::put;
  const auto from_ip = put ? declared(req.headers, "x-qrv-sender-ip") : std::nullopt;
  const auto from_id = put ? declared(req.headers, "x-qrv-device-id") : std::nullopt;
  const auto from_name = put ? declared(req.headers, "x-qrv-device-name") : std::nullopt;
  const auto from_type = put ? declared(req.headers, "x-qrv-device-type") : std::nullopt;
  std::optional<std::string> request_user;

  if (share) {
    log_line(Level::Info, "[WebDAV][Request] method={} path={} content_length={} auth_header_present={}", method,
             received_pq, content_length, auth_present);
  }

  req.href_prefix = wire::apply_prefix(req.target);
  // Destinations of COPY and MOVE name the same tree: the prefix goes there too.
  if (auto dest = req.headers.find("Destination"); dest != req.headers.end()) {
    std::string d(dest->value());
    wire::apply_prefix(d);
    req.headers.set("Destination", d);
  }

  // Credentials are checked before the rename step looks at the disk, so an
  // unauthenticated client learns nothing about which names exist.
  if (share && ctx->username && ctx->password) {
    const auto path_now = wire::path_and_query(req.target);
    const auto auth = req.headers.find(field::authorization);
    const auto creds = auth == req.headers.end() ? std::nullopt : wire::basic_credentials(auth->value());
    if (!creds) {
      log(Level::Warn, fmt::format("[WebDAV][Auth] Unauthorized request: method={} path={} reason=missing_authorization_header",
                                   method, path_now));
      co_return unauthorized();
    }
    request_user = creds->user;
    // Repeated failures from this address hold the check, not just the answer,
    // so a client cannot guess by hanging up early.
    const std::string addr = req.peer.address().to_string();
    const auto turn = ctx->throttle->reserve(addr, Clock::now());
    if (!turn) {
      log(Level::Warn, fmt::format("[WebDAV][Auth] Unauthorized request: method={} path={} reason=too_many_failed_attempts",
                                   method, path_now));
      co_return unauthorized();
    }
    if (*turn > Clock::now()) {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, *turn);
      co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    const bool user_ok = same_secret(creds->user, *ctx->username);
    const bool password_ok = same_secret(creds->password, *ctx->password);
    if (!user_ok || !password_ok) {
      ctx->throttle->failed(addr, Clock::now());
      log(Level::Warn, fmt::format("[WebDAV][Auth] Unauthorized request: method={} path={} reason=credentials_mismatch",
                                   method, path_now));
      co_return unauthorized();
    }
    ctx->throttle->succeeded(addr);
  }

  // COPY and MOVE onto another server cannot be done here; writing the
  // destination's path locally instead would touch the wrong files.
  if (req.method == verb::copy || req.method == verb::move) {
    const auto dest = req.headers.find("Destination");
    const auto host = req.headers.find(field::host);
    if (dest != req.headers.end() &&
        !destination_is_local(ctx->hosts, std::string_view(dest->value()), host == req.headers.end() ? std::string_view{} : std::string_view(host->value()),
                              req.local.port())) {
      Response r;
      r.status = http::bhttp::status::bad_gateway;
      co_return r;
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
    const std::string decoded = wire::decode_path(req.target);
    if (dav::split_path(dav::percent_decode(dav::target_path(req.target)))) {
      std::string candidate;
      {
        std::lock_guard lk(ctx->reservations->m);
        candidate = wire::free_path(decoded, [&](std::string_view rel) {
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
                                         escape_controls(decoded), escape_controls(candidate)));
        } else {
          log(Level::Warn, fmt::format("{}[PUT] failed to rewrite duplicate incoming path original={} target={} error={}",
                                       tag, escape_controls(decoded), escape_controls(candidate), rebuilt.error()));
        }
      }
    }
  }

  const std::string effective_pq = wire::path_and_query(req.target);
  if (share && effective_pq != received_pq) {
    log(Level::Info, fmt::format("[WebDAV][Request] rewritten_path original={} effective={}", received_pq, effective_pq));
  }
  const std::string decoded_effective = put ? wire::decode_path(req.target) : std::string();
  const std::string rel(trim_slashes(decoded_effective));

  Response res = co_await ctx->handler->handle(req);

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log_line(Level::Info, "{}[Response] method={} path={} status={} {} elapsed_ms={}", tag, method, effective_pq,
           static_cast<unsigned>(res.status), std::string_view(http::bhttp::obsolete_reason(res.status)), elapsed);
  if (req.method != verb::put) co_return res;
  const std::string fs_path = rel.empty() ? ctx->root : (std::filesystem::path(ctx->root) / rel).string();

  struct stat st;
  const bool have_meta = stat_below(ctx->root, rel, st);
  const std::uint64_t size = have_meta ? static_cast<std::uint64_t>(st.st_size) : 0;
  log(Level::Info, fmt::format("{}[PUT] path={} content_length={} disk_size={} status={} elapsed_ms={} fs_path={}", tag,
                               effective_pq, content_length, have_meta ? fmt::format("Some({})", size) : "None",
                               status_text(res.status), elapsed, escape_controls(fs_path)));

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
    // A file the inbox would never show is not received: the new file goes
    // and the sender learns that the upload failed.
    if (res.status == http::bhttp::status::created) {
      std::error_code ec;
      std::filesystem::remove(fs_path, ec);
    }
    Response failed;
    failed.status = http::bhttp::status::internal_server_error;
    co_return failed;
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

// Only names of this machine are served: a page whose own name was made to
// point here (DNS rebinding) sends that name as Host and gets 421.
bool host_served(const wire::HostNames& hosts, const Request& req) {
  if (const auto authority = wire::target_authority(req.target); !authority.empty() && !hosts.accepts(authority))
    return false;
  const auto host = req.headers.find(field::host);
  // HTTP/1.0 clients may send none; browsers always do.
  return host == req.headers.end() || hosts.accepts(host->value());
}

http::awaitable<Response> cors_layer(const std::shared_ptr<const Context>& ctx,
                                     const std::shared_ptr<const http::Handler>& inner, Request& req) {
  if (!host_served(ctx->hosts, req)) {
    Response r;
    r.status = http::bhttp::status::misdirected_request;
    co_return r;
  }
  std::optional<std::string> origin;
  if (auto o = req.headers.find(field::origin); o != req.headers.end() && cors_origin_allowed(o->value(), ctx->hosts))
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

bool cors_origin_allowed(std::string_view origin, const wire::HostNames& own_names) {
  if (origin == "corvel://localhost") return true;
  std::string_view rest;
  if (origin.starts_with("http://"))
    rest = origin.substr(7);
  else if (origin.starts_with("https://"))
    rest = origin.substr(8);
  else
    return false;
  // An origin is scheme://host[:port], nothing after it.
  if (rest.find_first_of("/?#") != std::string_view::npos) return false;
  const auto a = wire::parse_authority(rest);
  if (!a) return false;
  return is_this_machine(own_names, *a);
}

std::vector<std::string> own_host_names(const std::vector<std::string>& published) {
  return common::own_host_names(published);
}

std::string build_non_conflicting_transfer_path(const std::filesystem::path& root, std::string_view decoded) {
  const std::string r = root.string();
  return wire::free_path(decoded, [&](std::string_view rel) {
    struct stat st;
    return stat_below(r, rel, st);
  });
}

std::expected<void, std::string> rebuild_request_uri_path(std::string& target, std::string_view new_path) {
  auto rebuilt = wire::with_path(target, new_path);
  if (!rebuilt) {
    std::string path = dav::encode_path(new_path);
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    const auto q = target.find('?');
    if (q != std::string::npos) path += target.substr(q, target.find('#', q) - q);
    return std::unexpected(fmt::format("invalid uri path: {}", path));
  }
  target = std::move(*rebuilt);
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
  ctx->hosts = wire::HostNames(own_host_names(ctx->app.host_names));
  ctx->throttle = std::make_shared<AuthThrottle>();
  std::shared_ptr<const Context> cctx = ctx;
  auto pipeline = std::make_shared<const http::Handler>([cctx](Request& req) { return run_pipeline(cctx, req); });
  auto router = std::make_shared<Router>();
  router->handler = [cctx, pipeline](Request& req) { return cors_layer(cctx, pipeline, req); };
  return router;
}

}  // namespace files
