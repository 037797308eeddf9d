#include "discovery/advertised_service.hpp"

#include "common/host_names.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "discovery/blocking.hpp"
#include "discovery/mdns_responder.hpp"
#include "web/identity.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <future>

namespace tessaly_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Json = nlohmann::json;
using discovery::mdns::Responder;
using discovery::mdns::ServiceRecord;

namespace {

constexpr std::string_view kTag = "[TessalyService] ";
constexpr std::string_view kAppTarget = "quorvane_desktop";

void info(std::string_view m) { common::logging::info(kTarget, std::string(kTag) + std::string(m)); }
void warn(std::string_view m) { common::logging::warn(kTarget, std::string(kTag) + std::string(m)); }

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(common::utf8::trim(v)) : std::string();
}

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ---- names ------------------------------------------------------------------------------

std::string local_host_name(const std::optional<std::string>& raw) {
  if (!raw) return "PC";
  return common::utf8::lossy(*raw);
}

std::optional<std::string> system_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  return std::string(buf);
}

std::string local_host_name() { return local_host_name(system_host_name()); }

std::string sanitize_label(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      ++i;
      if (ascii_alnum(c)) {
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        continue;
      }
    } else {
      // One character, however many bytes: skip its continuation bytes.
      ++i;
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
    if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "pc" : out;
}

// ---- manifest ---------------------------------------------------------------------------

Json cast_capability(const std::optional<CastStatus>& status) {
  if (!status || !status->running) return Json{{"available", false}};
  Json j{{"available", true}, {"signalingPath", "/cast/request"}};
  j["bindIp"] = status->bind_ip ? Json(*status->bind_ip) : Json(nullptr);
  j["signalingPort"] = status->signaling_port ? Json(*status->signaling_port) : Json(nullptr);
  return j;
}

Json media_capability(const std::optional<MediaStatus>& status) {
  if (!status || !status->running) return Json{{"available", false}};
  return Json{{"available", true}, {"port", status->port ? Json(*status->port) : Json(nullptr)}};
}

Json file_transfer_capability(const std::optional<std::uint16_t>& port) {
  if (!port) return Json{{"available", false}};
  return Json{{"available", true}, {"port", *port}};
}

Json manifest_document(const std::string& host_name, std::string_view version, const ManifestSources& sources) {
  Json doc{{"app", "quorvane"}, {"deviceType", "pc"}, {"name", host_name}, {"platform", "mac"}, {"version", version}};
  Json caps = Json::object();
  caps["cast"] = cast_capability(sources.cast ? sources.cast() : std::nullopt);
  caps["media"] = media_capability(sources.media ? sources.media() : std::nullopt);
  caps["fileTransfer"] = file_transfer_capability(sources.file_transfer ? sources.file_transfer() : std::nullopt);
  doc["capabilities"] = std::move(caps);
  return doc;
}

bool manifest_log_due(std::atomic<std::uint64_t>& last_ms, std::uint64_t now_ms) {
  const auto last = last_ms.load(std::memory_order_relaxed);
  const std::uint64_t elapsed = now_ms > last ? now_ms - last : 0;
  if (elapsed < kManifestLogWindowMs) return false;
  last_ms.store(now_ms, std::memory_order_relaxed);
  return true;
}

std::string manifest_log_line(std::string_view peer_ip, const Json& cast) {
  const auto it = cast.find("available");
  const bool available = it != cast.end() && it->is_boolean() && it->get<bool>();
  return fmt::format("{}GET /manifest from {} cast.available={} cast={}", kTag, peer_ip, available ? "true" : "false",
                     cast.dump());
}

// ---- the record ---------------------------------------------------------------------------

bool refresh_too_soon(std::uint64_t now_ms, std::uint64_t last_ms) {
  const std::uint64_t elapsed = now_ms > last_ms ? now_ms - last_ms : 0;
  return elapsed < kRefreshGuardMs;
}

std::vector<std::string> advertised_addresses(
    const std::expected<std::vector<discovery::NetworkAdapter>, std::string>& adapters,
    const std::function<std::optional<std::string>()>& primary) {
  std::vector<std::string> out;
  if (adapters) {
    for (const auto& a : *adapters) {
      if (a.status != "connected") continue;
      const auto ip = discovery::parse_ipv4(a.ip);
      if (!ip || (*ip)[0] == 127) continue;
      if (std::find(out.begin(), out.end(), a.ip) == out.end()) out.push_back(a.ip);
    }
  }
  if (out.empty() && primary) {
    if (auto p = primary()) out.push_back(*p);
  }
  if (out.empty()) out.push_back("127.0.0.1");
  return out;
}

std::string build_channel() {
  auto v = trimmed_env("BUILD_CHANNEL");
  return v.empty() ? "official" : v;
}

std::expected<ServiceRecord, std::string> build_service_record(const std::string& label,
                                                               const std::vector<std::string>& addresses,
                                                               std::uint16_t port, const std::string& channel) {
  ServiceRecord r;
  r.service_type = std::string(kServiceType);
  r.instance_name = "Quorvane_Service_" + label;
  r.host_name = "quorvane-" + label + ".local.";
  // A DNS label holds at most 63 bytes; a longer name could not be announced.
  for (const auto* name : {&r.instance_name, &r.host_name}) {
    const auto first = name->substr(0, name->find('.'));
    if (first.size() > 63) return std::unexpected("name label longer than 63 bytes: " + first);
  }
  for (const auto& a : addresses) {
    if (!discovery::parse_ipv4(a)) return std::unexpected("not an IPv4 address: " + a);
    r.addresses.push_back(a);
  }
  r.port = port;
  r.txt = {{"pkg", std::string(web::kIdentifier)},
           {"channel", channel},
           {"app", "quorvane"},
           {"device_type", "pc"},
           {"platform", "mac"}};
  return r;
}

// ---- the manifest server ------------------------------------------------------------------

namespace {

constexpr auto kIdle = std::chrono::seconds(30);

struct Connection {
  explicit Connection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool busy = false;  // on the connection's strand
};

// Lives while the acceptor or a connection runs; its end is the server's end.
struct Server : std::enable_shared_from_this<Server> {
  Server(asio::any_io_executor ex, tcp::acceptor a, std::function<std::string(const std::string&)> h,
         std::function<common::HostNames()> n, std::shared_ptr<common::TaskGroup> t)
      : executor(std::move(ex)),
        acceptor(std::move(a)),
        handler(std::move(h)),
        names(std::move(n)),
        tasks(std::move(t)) {}
  ~Server() { info("通用接口服务已停止"); }

  asio::any_io_executor executor;
  tcp::acceptor acceptor;  // on its own strand
  std::function<std::string(const std::string& peer_ip)> handler;
  std::function<common::HostNames()> names;  // what a Host may name
  std::shared_ptr<common::TaskGroup> tasks;  // the state's: connections join it
  std::mutex m;
  bool stopping = false;
  std::vector<std::weak_ptr<Connection>> connections;

  // No new connections; idle ones close, a request being answered finishes.
  void stop() {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard l(m);
      stopping = true;
      for (auto& w : connections)
        if (auto c = w.lock()) live.push_back(std::move(c));
      connections.clear();
    }
    asio::post(acceptor.get_executor(), [self = shared_from_this()] {
      error_code ec;
      self->acceptor.close(ec);
    });
    for (auto& c : live)
      asio::post(c->stream.get_executor(), [c] {
        if (!c->busy) c->stream.socket().close();
      });
  }
  bool is_stopping() {
    std::lock_guard l(m);
    return stopping;
  }
};

bhttp::response<bhttp::string_body> answer(Server& server, const bhttp::request<bhttp::string_body>& req,
                                           const std::string& peer_ip) {
  bhttp::response<bhttp::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  std::string_view target(req.target().data(), req.target().size());
  target = target.substr(0, target.find('?'));
  // As the WebDAV servers: a rebinding page's own name gets 421, not the manifest.
  const auto host = req.find(bhttp::field::host);
  if (host != req.end() && !server.names().accepts(std::string_view(host->value().data(), host->value().size()))) {
    res.result(bhttp::status::misdirected_request);
  } else if (target != "/manifest") {
    res.result(bhttp::status::not_found);
  } else if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) {
    res.result(bhttp::status::method_not_allowed);
    res.set(bhttp::field::allow, "GET,HEAD");
  } else {
    res.result(bhttp::status::ok);
    res.set(bhttp::field::content_type, "application/json");
    res.body() = server.handler(peer_ip);
  }
  res.prepare_payload();
  if (req.method() == bhttp::verb::head) res.body().clear();
  return res;
}

awaitable<void> serve_connection(std::shared_ptr<Server> server, std::shared_ptr<Connection> c) {
  error_code ec;
  const auto peer = c->stream.socket().remote_endpoint(ec);
  const std::string peer_ip = ec ? std::string("unknown") : peer.address().to_string();
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(16 * 1024);
    c->stream.expires_after(kIdle);
    co_await bhttp::async_read(c->stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    c->busy = true;
    auto res = answer(*server, parser.get(), peer_ip);
    c->stream.expires_after(kIdle);
    co_await bhttp::async_write(c->stream, res, asio::redirect_error(asio::use_awaitable, ec));
    c->busy = false;
    if (ec || !res.keep_alive() || server->is_stopping()) break;
  }
  c->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  c->stream.socket().close(ec);
}

awaitable<void> accept_loop(std::shared_ptr<Server> server) {
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await server->acceptor.async_accept(asio::make_strand(server->executor), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (server->is_stopping() || ec == asio::error::operation_aborted) break;
      // Running out of descriptors or a peer giving up is not the end of serving.
      if (ec == asio::error::connection_aborted) continue;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        co_await sleep_for(std::chrono::milliseconds(1000));
        continue;
      }
      common::logging::error(kTarget, std::string(kTag) + "通用接口服务退出: " + ec.message());
      break;
    }
    auto c = std::make_shared<Connection>(std::move(socket));
    {
      std::lock_guard l(server->m);
      if (server->stopping) continue;  // closes the new socket
      std::erase_if(server->connections, [](auto& w) { return w.expired(); });
      server->connections.push_back(c);
    }
    // On the connection's strand (the group's strand runs inside it), where
    // the stop closes an idle socket.
    auto ex = c->stream.get_executor();
    server->tasks->spawn(ex, serve_connection(server, c), "advertised service connection");
  }
}

std::uint64_t wall_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

awaitable<void> reannounce_loop(std::shared_ptr<TessalyServiceState> s) {
  // Ended only by its group's cancellation (the quit); a later start may
  // start it again.
  struct Ended {
    TessalyServiceState& s;
    ~Ended() { s.warm_announce_started.store(false); }
  } ended{*s};
  for (;;) {
    co_await sleep_for(s->hooks.reannounce_period);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    std::shared_ptr<Responder> daemon;
    std::optional<ServiceRecord> record;
    {
      std::lock_guard d(s->daemon_mutex);
      std::lock_guard i(s->service_info_mutex);
      if (s->daemon && s->service_info) {
        daemon = s->daemon;
        record = s->service_info;
      }
    }
    if (!daemon) continue;
    if (auto r = daemon->register_service(*record))
      info("周期性重公告（保持 SRV/A 缓存新鲜）");
    else
      warn("周期性重公告失败: " + r.error());
  }
}

}  // namespace

Hooks system_hooks() {
  Hooks h;
  h.now_ms = wall_ms;
  h.host_name = system_host_name;
  h.adapters = discovery::list_network_adapters;
  h.primary_address = []() -> std::optional<std::string> {
    auto ip = discovery::local_ip();
    if (!ip) return std::nullopt;
    return *ip;
  };
  h.registrar = discovery::mdns::registrar;
  h.version = std::string(web::kVersion);
  return h;
}

// ---- the service ------------------------------------------------------------------------

awaitable<std::expected<void, std::string>> start_service(std::shared_ptr<TessalyServiceState> s,
                                                         asio::any_io_executor ex, ManifestSources sources) {
  std::uint64_t generation = 0;
  {
    std::lock_guard l(s->http_shutdown_mutex);
    if (s->http_shutdown) {
      info("通用接口服务已在运行，跳过重复启动");
      co_return std::expected<void, std::string>{};
    }
    generation = s->stop_generation;
  }
  error_code ec;
  tcp::acceptor acceptor(asio::make_strand(ex));
  const auto bind_ip = asio::ip::make_address(s->hooks.bind_address, ec);
  if (!ec) acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(bind_ip, 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected("通用接口服务绑定失败: " + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected("读取通用接口服务端口失败: " + ec.message());
  const std::uint16_t port = local.port();

  std::weak_ptr<TessalyServiceState> weak = s;
  auto handler = [weak, sources = std::move(sources)](const std::string& peer_ip) -> std::string {
    auto st = weak.lock();
    if (!st) return "{}";
    auto doc = manifest_document(local_host_name(st->hooks.host_name()), st->hooks.version, sources);
    if (manifest_log_due(st->manifest_log_last_ms, st->hooks.now_ms()))
      common::logging::info(kTarget, manifest_log_line(peer_ip, doc["capabilities"]["cast"]));
    return doc.dump();
  };
  auto names = [weak]() {
    std::vector<std::string> published;
    if (auto st = weak.lock()) {
      std::lock_guard i(st->service_info_mutex);
      if (st->service_info) published.push_back(st->service_info->host_name);
    }
    return common::HostNames(common::own_host_names(published));
  };
  auto server = std::make_shared<Server>(ex, std::move(acceptor), std::move(handler), std::move(names), s->tasks);
  auto [sender, stopped] = common::make_stop_channel();
  stopped.on_stop([weak_server = std::weak_ptr<Server>(server)] {
    if (auto sv = weak_server.lock()) sv->stop();
  });
  auto accept_ex = server->acceptor.get_executor();
  s->tasks->spawn(accept_ex, accept_loop(std::move(server)), "advertised service accept");

  auto pending = register_mdns(*s, port);
  auto registered = co_await std::move(pending);
  if (!registered) co_return std::unexpected(registered.error());  // the sender drops: the server ends
  {
    // A stop while the record was being registered (the quit's, just after
    // start-up) found nothing to end: what this start registered goes again.
    std::unique_lock l(s->http_shutdown_mutex);
    if (s->stop_generation != generation) {
      l.unlock();
      withdraw_record(*s);
      co_return std::unexpected(std::string("启动期间服务已停止"));  // the sender drops: the server ends
    }
    s->http_shutdown = std::move(sender);
  }
  spawn_warm_announce(s, ex);
  {
    std::lock_guard l(s->http_port_mutex);
    s->http_port = port;
  }
  info(fmt::format("通用接口服务已就绪 port={} manifest=:{}/manifest", port, port));
  co_return std::expected<void, std::string>{};
}

awaitable<std::expected<void, std::string>> register_mdns(TessalyServiceState& s, std::uint16_t port) {
  const auto label = sanitize_label(local_host_name(s.hooks.host_name()));
  auto listing = discovery::run_blocking(s.hooks.adapters);
  auto listed = co_await std::move(listing);
  std::expected<std::vector<discovery::NetworkAdapter>, std::string> adapters = std::unexpected(std::string());
  if (listed) adapters = std::move(*listed);
  const auto addresses = advertised_addresses(adapters, s.hooks.primary_address);
  std::string joined;
  for (const auto& a : addresses) joined += (joined.empty() ? "" : ",") + a;

  auto registrar = s.hooks.registrar();
  if (!registrar) co_return std::unexpected(std::string("mDNS 服务启动失败: no registrar"));
  auto created = registrar->create_responder();
  if (!created) co_return std::unexpected("mDNS 服务启动失败: " + created.error());
  std::shared_ptr<Responder> daemon(std::move(*created));
  auto record = build_service_record(label, addresses, port, build_channel());
  if (!record) co_return std::unexpected("构造 mDNS 服务信息失败: " + record.error());
  if (auto r = daemon->register_service(*record); !r) co_return std::unexpected("注册 mDNS 记录失败: " + r.error());

  std::shared_ptr<Responder> previous;  // released after the locks, without a withdrawal of its own
  {
    std::lock_guard d(s.daemon_mutex);
    std::lock_guard i(s.service_info_mutex);
    previous = std::exchange(s.daemon, daemon);
    s.service_info = *record;
  }
  info(fmt::format("mDNS 记录已注册 instance={} host={} ips=[{}] port={}", record->instance_name, record->host_name,
                   joined, port));
  co_return std::expected<void, std::string>{};
}

awaitable<void> refresh_network(TessalyServiceState& s, bool force) {
  auto locking = s.refresh_lock.acquire();
  auto guard = co_await std::move(locking);
  const std::uint64_t now = s.hooks.now_ms();
  if (!force && refresh_too_soon(now, s.last_refresh_ms)) {
    info("距上次 mDNS 刷新不足 15 秒，跳过本次刷新");
    co_return;
  }
  std::shared_ptr<Responder> old;
  {
    std::lock_guard d(s.daemon_mutex);
    old = std::move(s.daemon);
    s.daemon.reset();
  }
  std::optional<std::uint16_t> port;
  {
    std::lock_guard l(s.http_port_mutex);
    port = s.http_port;
  }
  if (!port) {
    warn("无已绑定的 HTTP 端口，跳过 mDNS 重注册");
    co_return;
  }
  if (old) {
    old->shutdown();
    info("旧 mDNS 记录已注销（goodbye 已发出）");
    old.reset();
  }
  co_await sleep_for(s.hooks.refresh_pause);
  auto pending = register_mdns(s, *port);
  auto r = co_await std::move(pending);
  if (r) {
    s.last_refresh_ms = now;
    info(fmt::format("mDNS 网络刷新完成 port={}（端口保持不变）", *port));
  } else {
    warn("网络变化后重注册失败: " + r.error());
  }
}

void spawn_warm_announce(std::shared_ptr<TessalyServiceState> s, asio::any_io_executor ex) {
  if (s->warm_announce_started.exchange(true)) return;
  auto& tasks = *s->tasks;
  tasks.spawn(ex, reannounce_loop(std::move(s)), "advertised service re-announce");
}

awaitable<void> flush_and_reannounce(TessalyServiceState& s) {
  auto locking = s.refresh_lock.acquire();
  auto guard = co_await std::move(locking);
  std::shared_ptr<Responder> daemon;
  std::optional<ServiceRecord> record;
  {
    std::lock_guard d(s.daemon_mutex);
    std::lock_guard i(s.service_info_mutex);
    daemon = s.daemon;
    record = s.service_info;
  }
  if (!daemon || !record) {
    info("挂断兜底刷新跳过：服务未运行");
    co_return;
  }
  auto goodbye = daemon->unregister_service(discovery::mdns::full_name(*record));
  if (!goodbye) {
    warn("挂断兜底刷新 unregister 失败: " + goodbye.error());
    co_return;
  }
  // The report's arrival or its absence after the wait changes nothing below.
  const auto deadline = std::chrono::steady_clock::now() + s.hooks.goodbye_wait;
  while (goodbye->wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    co_await sleep_for(std::chrono::milliseconds(10));
  co_await sleep_for(s.hooks.flush_pause);
  if (auto r = daemon->register_service(*record); !r)
    warn("挂断兜底刷新 register 失败: " + r.error());
  else
    info("挂断兜底刷新完成（goodbye + 重新公告）");
}

void withdraw_record(TessalyServiceState& s) {
  std::shared_ptr<Responder> daemon;
  {
    std::lock_guard d(s.daemon_mutex);
    std::lock_guard i(s.service_info_mutex);
    s.service_info.reset();
    daemon = std::move(s.daemon);
    s.daemon.reset();
  }
  if (daemon) daemon->shutdown();  // goodbyes for the record
}

void stop_service(TessalyServiceState& s) {
  std::optional<common::StopSender> sender;
  {
    // Raised first: a start that is registering now withdraws what it does.
    std::lock_guard l(s.http_shutdown_mutex);
    ++s.stop_generation;
  }
  withdraw_record(s);
  {
    std::lock_guard l(s.http_shutdown_mutex);
    sender = std::move(s.http_shutdown);
    s.http_shutdown.reset();
  }
  if (sender) sender->send();
  {
    std::lock_guard l(s.http_port_mutex);
    s.http_port.reset();
  }
  info("通用接口服务已注销");
}

}  // namespace tessaly_service
