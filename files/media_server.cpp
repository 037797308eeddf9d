#include "files/media_server.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/on_strand.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "common/temporaries.hpp"
#include "diagnostics/app_facts.hpp"
#include "discovery/advertised_service.hpp"
#include "files/discovery_responder.hpp"
#include "files/webdav_handler.hpp"
#include "files/webdav_router.hpp"
#include "shell/paths.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/stat.h>

namespace files {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using common::json::or_null;

namespace {

// Takes a server's stop sender out under its lock and sends it outside it.
void send_stop(std::mutex& mutex, std::optional<StopSender>& slot) {
  std::optional<StopSender> stop;
  {
    std::lock_guard lock(mutex);
    stop = std::exchange(slot, std::nullopt);
  }
  if (stop) stop->send();
}

constexpr std::string_view kLogTarget = "quorvane_desktop::media_server";
constexpr std::string_view kPlatform = "mac";
// How long a stop waits for the sessions it ended.
constexpr std::chrono::seconds kStopLimit{10};
constexpr std::string_view kWebdavType = "_webdav._tcp.local.";

void print_out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}
void print_err(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}
void lifecycle_log(std::string_view message) {
  common::logging::info(kLogTarget, "[TransferWebDAV][Lifecycle] " + std::string(message));
}

asio::io_context& io_of(host::Host& host) {
  // The runtime behind every host is one io_context (shell/runtime.hpp).
  auto ex = host.executor();
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

// The folder of ".quorvane": HOME, else the working directory.
fs::path settings_base() {
  const char* home = std::getenv("HOME");
  if (!home) return fs::path(".");
  return fs::path(home);
}

std::optional<std::string> opt_text(const ordered_json& v, std::string_view key, bool& bad) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    bad = true;
    (void)key;
    return std::nullopt;
  }
  return v.get<std::string>();
}

std::expected<MediaStats, std::string> stats_from_json(const ordered_json& v) {
  const ordered_json* f[5] = {};
  static constexpr std::string_view keys[5] = {"videos", "music", "images", "documents", "total_size"};
  if (v.is_array()) {
    if (v.size() != 5) return std::unexpected("stats: expected 5 values");
    for (std::size_t i = 0; i < 5; ++i) f[i] = &v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 5; ++i) {
      auto it = v.find(std::string(keys[i]));
      if (it == v.end()) return std::unexpected("stats: missing " + std::string(keys[i]));
      f[i] = &*it;
    }
  } else {
    return std::unexpected(std::string("stats: expected an object"));
  }
  MediaStats s;
  std::uint64_t* counts[4] = {&s.videos, &s.music, &s.images, &s.documents};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = common::json::to_int<std::uint64_t>(*f[i]);
    if (!n) return std::unexpected("stats." + std::string(keys[i]) + ": " + n.error());
    *counts[i] = *n;
  }
  if (!f[4]->is_string()) return std::unexpected(std::string("stats.total_size: expected a text"));
  s.total_size = f[4]->get<std::string>();
  return s;
}

std::shared_ptr<CredentialStore>& credential_slot() {
  static std::shared_ptr<CredentialStore> store;
  return store;
}
std::mutex g_credential_mutex;

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard lock(g_credential_mutex);
  return credential_slot();
}

std::mutex g_listen_mutex;
std::string g_listen_address = "0.0.0.0";

std::string error_text(const std::error_code& ec) { return ec.message(); }

shell::PathResolver path_resolver() {
  auto dir = diagnostics::resource_dir();
  return shell::PathResolver(diagnostics::app_facts().identifier, dir ? *dir : fs::path());
}

}  // namespace

// ---- settings file ----------------------------------------------------------------------

ordered_json to_json(const MediaStats& s) {
  ordered_json j = ordered_json::object();
  j["videos"] = s.videos;
  j["music"] = s.music;
  j["images"] = s.images;
  j["documents"] = s.documents;
  j["total_size"] = s.total_size;
  return j;
}

ordered_json to_json(const MediaServerConfig& c) {
  ordered_json j = ordered_json::object();
  j["path"] = c.path;
  j["port"] = c.port;
  j["username"] = or_null(c.username);
  j["password"] = or_null(c.password);
  j["stats"] = to_json(c.stats);
  j["auto_start"] = c.auto_start;
  return j;
}

std::expected<MediaServerConfig, std::string> parse_media_server_config(std::string_view text) {
  auto parsed = common::json::parse_strict_ordered(text);
  if (!parsed) return std::unexpected(parsed.error());
  const ordered_json& v = *parsed;
  static const ordered_json null_value = nullptr;
  const ordered_json* f[6] = {};
  static constexpr std::string_view keys[6] = {"path", "port", "username", "password", "stats", "auto_start"};
  if (v.is_array()) {
    if (v.size() != 6) return std::unexpected(std::string("expected 6 values"));
    for (std::size_t i = 0; i < 6; ++i) f[i] = &v[i];
  } else if (v.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      auto it = v.find(std::string(keys[i]));
      if (it != v.end()) f[i] = &*it;
      else if (i == 2 || i == 3) f[i] = &null_value;
      else return std::unexpected("missing " + std::string(keys[i]));
    }
  } else {
    return std::unexpected(std::string("expected an object"));
  }
  MediaServerConfig c;
  if (!f[0]->is_string()) return std::unexpected(std::string("path: expected a text"));
  c.path = f[0]->get<std::string>();
  auto port = common::json::to_int<std::uint16_t>(*f[1]);
  if (!port) return std::unexpected("port: " + port.error());
  c.port = *port;
  bool bad = false;
  c.username = opt_text(*f[2], "username", bad);
  c.password = opt_text(*f[3], "password", bad);
  if (bad) return std::unexpected(std::string("username/password: expected a text or null"));
  auto stats = stats_from_json(*f[4]);
  if (!stats) return std::unexpected(stats.error());
  c.stats = *stats;
  if (!f[5]->is_boolean()) return std::unexpected(std::string("auto_start: expected true or false"));
  c.auto_start = f[5]->get<bool>();
  return c;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_credential_mutex);
  credential_slot() = std::move(store);
}

fs::path get_config_path() { return settings_base() / ".quorvane" / "media_server.json"; }

std::expected<void, std::string> save_config_to_disk(const MediaServerConfig& config) {
  const fs::path path = get_config_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(error_text(ec));
  }
  auto store = credential_store();
  if (!store) return std::unexpected(std::string("no credential store is available for the share password"));
  auto stored = config.password ? store->set(*config.password) : store->remove();
  if (!stored) return std::unexpected(stored.error());
  MediaServerConfig on_disk = config;
  on_disk.password.reset();
  return common::write_file_atomic(path, to_json(on_disk).dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

std::optional<MediaServerConfig> load_config_from_disk() {
  const fs::path path = get_config_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = buf.str();
  // The strict reader refuses bytes that are not UTF-8.
  auto config = parse_media_server_config(text);
  if (!config) return std::nullopt;
  if (!config->password) {
    if (auto store = credential_store()) {
      if (auto pw = store->get(); pw && *pw) config->password = **pw;
    }
  }
  return *config;
}

MediaStats folder_statistics(const std::string&) { return MediaStats{}; }

// ---- locks ------------------------------------------------------------------------------

// set() runs on the finishing server's own thread and posts each waiter into
// its context; Asio still touches that context's scheduler after the handler
// is queued. The waiters are therefore woken with the lock held, and a woken
// wait() takes the lock before it returns: its caller cannot go on to destroy
// the waiting context (the application's or a test's shutdown) while a post
// into it is still finishing here.
void DoneSignal::set() {
  std::lock_guard lk(m_);
  if (done_) return;
  done_ = true;
  for (auto& w : waiters_) w.second();
  waiters_.clear();
}

awaitable<void> DoneSignal::wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::unique_lock lk(m_);
        if (done_) {
          lk.unlock();
          asio::post(std::move(*h));
          return;
        }
        waiters_.emplace_back(++last_waiter_, [h] { asio::post(std::move(*h)); });
      },
      asio::use_awaitable);
  std::lock_guard wake_finished(m_);
}

awaitable<bool> DoneSignal::wait_for(std::chrono::steady_clock::duration limit) {
  // On a strand of its own: the wake-up and the timer's wait never race.
  auto waiting = common::await_on_strand(wait_on_strand(limit));
  co_return co_await std::move(waiting);
}

awaitable<bool> DoneSignal::wait_on_strand(std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  std::uint64_t id = 0;
  {
    std::lock_guard lk(m_);
    if (done_) co_return true;
    id = ++last_waiter_;
    waiters_.emplace_back(id, [timer, ex] {
      asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
    });
  }
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(m_);
  // A wait that ended first takes its waiter (a timer and a strand of this
  // context) out: the signal may outlive the context.
  std::erase_if(waiters_, [id](const auto& w) { return w.first == id; });
  co_return done_;
}

// ---- the application as the servers see it ---------------------------------------------

// The host names of the records this process publishes: the two WebDAV
// servers' (the file-transfer one as its start builds it) and the advertised
// service's (derived in discovery/).
std::vector<std::string> published_host_names() {
  std::string label = system_host_name().value_or("PC");
  for (auto& c : label)
    if (c == ' ') c = '_';
  return {"Quorvane_Media.local", "Quorvane_FileTransfer_" + label + ".local",
          "quorvane-" + tessaly_service::sanitize_label(tessaly_service::local_host_name()) + ".local"};
}

std::size_t remove_dead_temporaries_at_start() {
  const auto paths = path_resolver();
  const auto data = paths.resolve(shell::BaseDir::AppData);
  std::size_t removed = 0;
  for (const auto& folder : {data, data / "file-transfer", get_config_path().parent_path(),
                             paths.resolve(shell::BaseDir::Download)})
    removed += common::remove_dead_temporaries(folder);
  return removed;
}

AppHandle app_handle(host::Host& host) {
  AppHandle a;
  a.app_data_dir = []() -> std::expected<fs::path, std::string> {
    return path_resolver().resolve(shell::BaseDir::AppData);
  };
  a.emit = [&host](const std::string& event, const ordered_json& payload) {
    host.emit(event, common::json_text(payload));
  };
  a.host_names = published_host_names();
  return a;
}

std::expected<fs::path, std::string> app_local_data_dir() {
  return path_resolver().resolve(shell::BaseDir::AppLocalData);
}

// ---- media-share server -----------------------------------------------------------------

bool MediaServerState::is_running() {
  std::lock_guard lock(http_mutex);
  return http_shutdown.has_value();
}

void MediaServerState::set_tray_context(TrayContext context) {
  std::lock_guard lock(tray_mutex);
  tray_context = std::move(context);
}

void MediaServerState::set_tray_receiver_status(const std::string& text) {
  std::lock_guard lock(tray_mutex);
  if (!tray_context || !tray_context->tidelink_status) return;
  (void)tray_context->tidelink_status->set_text("📱 手机投屏到电脑 · " + text);
}

namespace {

// The tray shows the server's state; the changes run on the main thread in
// one posted step, so no worker waits for the main thread under the lock.
void show_media_state(MediaServerState& state, std::optional<std::string> address) {
  std::lock_guard lock(state.tray_mutex);
  if (!state.tray_context) return;
  TrayContext ctx = *state.tray_context;
  const bool running = address.has_value();
  auto apply = [ctx, running, address] {
    if (ctx.toggle_media) {
      (void)ctx.toggle_media->set_checked(running);
      (void)ctx.toggle_media->set_text(running ? "停止媒体服务" : "启动媒体服务");
    }
    if (ctx.media_addr_label) (void)ctx.media_addr_label->set_enabled(false);
    if (ctx.media_addr_value) {
      (void)ctx.media_addr_value->set_text(running ? *address : std::string("(未运行)"));
      (void)ctx.media_addr_value->set_enabled(false);
    }
    if (ctx.open_folder) (void)ctx.open_folder->set_enabled(true);
    if (ctx.tray) (void)ctx.tray->set_icon(ctx.icon_rgba, ctx.icon_width, ctx.icon_height);
  };
  if (ctx.host) {
    ctx.host->run_on_main(std::move(apply));
    ctx.host->emit("media-server-status", running);
  } else {
    apply();
  }
}

// Browsers keep a record for a second after its goodbye (RFC 6762 section
// 10.1): the record comes back at the new address after that, so that none of
// them lists the old address beside the new one.
constexpr auto kRepublishAfterGoodbye = std::chrono::milliseconds(1500);

// Moves the published record to the host's address of now: a goodbye for the
// old address, then the record again with the new one. The new address, or
// nothing when it is unchanged or nothing is published.
std::optional<std::string> republish_at_current_address(asio::io_context& io, std::mutex& m,
                                                        std::unique_ptr<discovery::mdns::Responder>& daemon,
                                                        std::optional<discovery::mdns::ServiceRecord>& record) {
  const std::string now = resolve_local_service_ip();
  std::lock_guard lock(m);
  if (!daemon || !record || record->addresses == std::vector<std::string>{now}) return std::nullopt;
  const std::string before = record->addresses.empty() ? std::string() : record->addresses.front();
  const std::string name = record->instance_name + "." + record->service_type;
  // Fails only when an earlier move has not published its record yet.
  (void)daemon->unregister_service(name);
  record->addresses = {now};
  common::logging::info(kLogTarget, fmt::format("[mdns] address changed from {} to {}: {} withdrawn, published again "
                                                "in {} ms",
                                                before, now, name, kRepublishAfterGoodbye.count()));
  auto timer = std::make_shared<asio::steady_timer>(io, kRepublishAfterGoodbye);
  timer->async_wait([timer, &m, &daemon, &record, pending = *record](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(m);
    // Stopped, restarted or moved again meanwhile: that one publishes.
    if (!daemon || !record || record->addresses != pending.addresses || record->port != pending.port) return;
    if (auto again = daemon->register_service(pending); !again)
      common::logging::error(kLogTarget, "[mdns] " + pending.instance_name + " not published at " +
                                             pending.addresses.front() + ": " + again.error());
  });
  return now;
}

std::shared_ptr<AddressWatch> watch_addresses(asio::io_context& io, std::function<void()> on_change) {
  auto w = AddressWatch::start(io, std::move(on_change));
  if (!w) {
    common::logging::warn(kLogTarget, "[mdns] address changes are not followed: " + w.error());
    return nullptr;
  }
  return *w;
}

void stop_watch(std::mutex& m, std::shared_ptr<AddressWatch>& watch) {
  std::shared_ptr<AddressWatch> w;
  {
    std::lock_guard lock(m);
    w = std::exchange(watch, nullptr);
  }
  if (w) w->stop();
}

discovery::mdns::ServiceRecord media_record(const std::string& address, std::uint16_t port) {
  discovery::mdns::ServiceRecord r;
  r.service_type = std::string(kWebdavType);
  r.instance_name = "Quorvane_Media";
  r.host_name = "Quorvane_Media.local.";
  r.addresses = {address};
  r.port = port;
  r.txt = {{"device_type", "pc"}, {"service_role", "share"}, {"platform", std::string(kPlatform)}};
  return r;
}

}  // namespace

awaitable<std::expected<MediaStats, std::string>> MediaServerState::start(host::Host& app, std::string path,
                                                                          std::uint16_t port,
                                                                          std::optional<std::string> username,
                                                                          std::optional<std::string> password) {
  auto guard = co_await lifecycle.acquire();
  if (is_running()) co_return std::unexpected(std::string("Server is already running"));

  const MediaStats stats = folder_statistics(path);

  // A user name without a password (or the reverse) still closes the share:
  // the missing half is asked for as empty text.
  std::optional<std::string> auth_user = username, auth_password = password;
  if (auth_user || auth_password) {
    if (!auth_user) auth_user = std::string();
    if (!auth_password) auth_password = std::string();
  }
  remove_stale_temporaries(fs::path(path));
  auto router = build_webdav_router(fs::path(path), DavVariant::Media, app_handle(app), auth_user, auth_password);
  auto& io = io_of(app);
  auto server = HttpServer::start(io, listen_address(), port, router);
  if (!server) co_return std::unexpected(fmt::format("Failed to bind port {}: {}", port, server.error()));
  // With port 0 the system picks one; the record and the tray publish that.
  const std::uint16_t bound = (*server)->port();
  print_out(fmt::format("WebDAV server listening on {}:{}", listen_address(), (*server)->port()));

  auto [http_tx, http_rx] = make_stop_channel();
  {
    std::lock_guard lock(http_mutex);
    http_shutdown = std::move(http_tx);
  }
  print_out(fmt::format("Starting WebDAV server on 0.0.0.0:{}", port));
  // The server lives until its stop signal; dropping it would stop it.
  http_rx.on_stop([keep = *server] { keep->stop(); });
  auto http_done = std::make_shared<DoneSignal>();
  run_webdav_server_task(*server, std::move(http_rx), DavVariant::Media, [http_done] { http_done->set(); });
  std::shared_ptr<DoneSignal> udp_done;

  if (auto udp = bind_discovery_socket(io, kMediaDiscoveryPort, listen_address()); !udp) {
    print_err(fmt::format("Failed to bind UDP port {}: {}", kMediaDiscoveryPort, udp.error()));
  } else {
    auto [udp_tx, udp_rx] = make_stop_channel();
    {
      std::lock_guard lock(udp_mutex);
      udp_shutdown = std::move(udp_tx);
    }
    const std::string name = system_host_name().value_or("PC-Media-Server");
    udp_done = std::make_shared<DoneSignal>();
    spawn_discovery_responder(std::move(*udp), std::move(udp_rx), name, std::string(kPlatform), ServerKind::Share, 0,
                              [udp_done] { udp_done->set(); });
  }

  const std::string address = resolve_local_service_ip();
  auto registrar = discovery::mdns::registrar();
  auto responder = registrar->create_responder();
  std::expected<void, std::string> registered;
  if (!responder) registered = std::unexpected(responder.error());
  else registered = (*responder)->register_service(media_record(address, bound));
  if (!registered) {
    // A start that reports a failure leaves nothing serving: what this start
    // set up is taken down again, the earlier configuration stays.
    if (responder && *responder) (*responder)->shutdown();
    send_stop(http_mutex, http_shutdown);
    send_stop(udp_mutex, udp_shutdown);
    co_return std::unexpected(registered.error());
  }
  {
    std::lock_guard lock(mdns_mutex);
    if (mdns_daemon) mdns_daemon->shutdown();
    mdns_daemon = std::move(*responder);
    mdns_record = media_record(address, bound);
  }
  {
    std::lock_guard lock(config_mutex);
    config = MediaServerConfig{path, port, username, password, stats, true};
    if (auto saved = save_config_to_disk(*config); !saved) print_err("Failed to save config: " + saved.error());
  }
  {
    std::lock_guard lock(task_mutex);
    http_task = std::move(http_done);
    udp_task = std::move(udp_done);
  }
  show_media_state(*this, fmt::format("http://{}:{}", address, bound));
  {
    std::lock_guard lock(watch_mutex);
    address_watch = watch_addresses(io, [this, &io] { follow_address(io); });
  }
  follow_address(io);  // a change between the look above and the watch
  co_return stats;
}

void MediaServerState::follow_address(asio::io_context& io) {
  const auto now = republish_at_current_address(io, mdns_mutex, mdns_daemon, mdns_record);
  if (!now) return;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mdns_mutex);
    if (mdns_record) port = mdns_record->port;
  }
  show_media_state(*this, fmt::format("http://{}:{}", *now, port));
}

namespace {

// What both stops take down: the address watch, the listeners, the record.
// Returns the signals of the tasks it ended.
std::pair<std::shared_ptr<DoneSignal>, std::shared_ptr<DoneSignal>> take_down(MediaServerState& s) {
  std::shared_ptr<DoneSignal> http_done, udp_done;
  {
    std::lock_guard lock(s.task_mutex);
    http_done = std::exchange(s.http_task, nullptr);
    udp_done = std::exchange(s.udp_task, nullptr);
  }
  stop_watch(s.watch_mutex, s.address_watch);
  send_stop(s.http_mutex, s.http_shutdown);
  send_stop(s.udp_mutex, s.udp_shutdown);
  {
    std::lock_guard lock(s.mdns_mutex);
    if (s.mdns_daemon) {
      s.mdns_daemon->shutdown();
      s.mdns_daemon.reset();
    }
    s.mdns_record.reset();
  }
  return {std::move(http_done), std::move(udp_done)};
}

}  // namespace

awaitable<std::expected<void, std::string>> MediaServerState::stop() {
  auto guard = co_await lifecycle.acquire();
  (void)take_down(*this);
  {
    std::lock_guard lock(config_mutex);
    if (config) {
      config->auto_start = false;
      if (auto saved = save_config_to_disk(*config); !saved) print_err("Failed to update config: " + saved.error());
    }
  }
  show_media_state(*this, std::nullopt);
  co_return std::expected<void, std::string>{};
}

awaitable<void> MediaServerState::shutdown() {
  auto guard = co_await lifecycle.acquire();
  auto [http_done, udp_done] = take_down(*this);
  // A session that does not end must not hold the quit: the listeners are closed.
  if (udp_done && !co_await udp_done->wait_for(kStopLimit))
    common::logging::warn(kLogTarget, "[MediaServer] discovery responder did not end within the stop's limit");
  if (http_done && !co_await http_done->wait_for(kStopLimit))
    common::logging::warn(kLogTarget, "[MediaServer] sessions did not end within the stop's limit");
}

// ---- file-transfer server ---------------------------------------------------------------

ordered_json to_json(const TransferServerStatus& s) {
  ordered_json j = ordered_json::object();
  j["path"] = s.path;
  j["port"] = s.port;
  j["ip"] = s.ip;
  j["serviceRole"] = s.serviceRole;
  return j;
}

std::expected<fs::path, std::string> ensure_transfer_server_root(const AppHandle& app) {
  auto data = app.app_data_dir ? app.app_data_dir() : std::unexpected(std::string("no application data folder"));
  if (!data) return std::unexpected("Failed to resolve transfer app data dir: " + data.error());
  const fs::path root = *data / "file-transfer-webdav";
  std::error_code ec;
  fs::create_directories(root / "Quorvane_Files", ec);
  if (ec) return std::unexpected("Failed to create transfer inbox dir: " + error_text(ec));
  fs::create_directories(root / "Quorvane_Messages", ec);
  if (ec) return std::unexpected("Failed to create transfer text dir: " + error_text(ec));
  return root;
}

std::optional<TransferServerStatus> TransferServerState::status() {
  {
    std::lock_guard lock(http_mutex);
    if (!http_shutdown) return std::nullopt;
  }
  std::lock_guard lock(status_mutex);
  return status_record;
}

namespace {

std::string service_label(const std::optional<std::string>& host) {
  if (!host) return "PC";
  std::string label = *host;
  for (auto& c : label)
    if (c == ' ') c = '_';
  return label;
}

}  // namespace

awaitable<std::expected<TransferServerStatus, std::string>> TransferServerState::ensure_started(host::Host& app) {
  auto guard = co_await lifecycle.acquire();
  if (auto running = status()) {
    lifecycle_log(fmt::format("reuse running server port={} ip={} path={}", running->port, running->ip, running->path));
    co_return *running;
  }
  AppHandle handle = app_handle(app);
  auto root = ensure_transfer_server_root(handle);
  if (!root) co_return std::unexpected(root.error());
  const std::string root_text = common::utf8::lossy(root->string());

  auto& io = io_of(app);
  remove_stale_temporaries(*root);
  auto router = build_webdav_router(*root, DavVariant::Transfer, handle);
  auto server = HttpServer::start(io, listen_address(), 0, router);
  if (!server) co_return std::unexpected("Failed to bind transfer server port: " + server.error());
  const std::uint16_t port = (*server)->port();
  // Every failure below closes the listener again before it returns.
  auto close_listener = [&] {
    (*server)->stop();
  };
  lifecycle_log(fmt::format("listener bound port={} root={}", port, root_text));

  auto udp = bind_discovery_socket(io, kTransferDiscoveryPort, listen_address());
  if (!udp) {
    close_listener();
    co_return std::unexpected(
        fmt::format("Failed to bind transfer UDP discovery port {}: {}", kTransferDiscoveryPort, udp.error()));
  }
  lifecycle_log(fmt::format("discovery responder bound udp_port={} publish_port={}", kTransferDiscoveryPort, port));

  auto responder = discovery::mdns::registrar()->create_responder();
  if (!responder) {
    udp->close();
    close_listener();
    co_return std::unexpected(responder.error());
  }
  const auto host = system_host_name();
  const std::string instance = "Quorvane_FileTransfer_" + service_label(host);
  const std::string host_name = instance + ".local.";
  const std::string address = resolve_local_service_ip();
  discovery::mdns::ServiceRecord record;
  record.service_type = std::string(kWebdavType);
  record.instance_name = instance;
  record.host_name = host_name;
  record.addresses = {address};
  record.port = port;
  record.txt = {{"device_type", "pc"},
                {"service_role", "file_transfer"},
                {"platform", std::string(kPlatform)},
                {"webdav_port", std::to_string(port)}};
  if (auto registered = (*responder)->register_service(record); !registered) {
    (*responder)->shutdown();
    udp->close();
    close_listener();
    co_return std::unexpected(registered.error());
  }
  lifecycle_log(fmt::format("mdns registered instance={} hostname={} ip={} port={}", instance, host_name, address, port));
  {
    std::lock_guard lock(mdns_mutex);
    if (mdns_daemon) mdns_daemon->shutdown();
    mdns_daemon = std::move(*responder);
    mdns_record = record;
  }

  auto [http_tx, http_rx] = make_stop_channel();
  auto [udp_tx, udp_rx] = make_stop_channel();
  {
    std::lock_guard lock(http_mutex);
    http_shutdown = std::move(http_tx);
  }
  {
    std::lock_guard lock(udp_mutex);
    udp_shutdown = std::move(udp_tx);
  }
  auto http_done = std::make_shared<DoneSignal>();
  http_rx.on_stop([keep = *server] { keep->stop(); });
  run_webdav_server_task(*server, std::move(http_rx), DavVariant::Transfer, [http_done] {
    lifecycle_log("http server exited cleanly");
    http_done->set();
  });
  auto udp_done = std::make_shared<DoneSignal>();
  {
    std::lock_guard lock(task_mutex);
    http_task = http_done;
    udp_task = udp_done;
  }
  const std::string name = host.value_or("PC-File-Transfer");
  spawn_discovery_responder(std::move(*udp), std::move(udp_rx), name, std::string(kPlatform), ServerKind::FileTransfer,
                            port, [udp_done] { udp_done->set(); });

  TransferServerStatus s{root_text, port, address, "file_transfer"};
  {
    std::lock_guard lock(status_mutex);
    status_record = s;
  }
  lifecycle_log(fmt::format("server ready listen_port={} published_port={} ip={} path={}", port, port, address, root_text));
  {
    std::lock_guard lock(watch_mutex);
    address_watch = watch_addresses(io, [this, &io] { follow_address(io); });
  }
  follow_address(io);  // a change between the look above and the watch
  if (auto now = status()) co_return *now;
  co_return s;
}

void TransferServerState::follow_address(asio::io_context& io) {
  const auto now = republish_at_current_address(io, mdns_mutex, mdns_daemon, mdns_record);
  if (!now) return;
  std::lock_guard lock(status_mutex);
  if (status_record) status_record->ip = *now;
  lifecycle_log("address changed ip=" + *now);
}

awaitable<std::expected<void, std::string>> TransferServerState::stop() {
  auto guard = co_await lifecycle.acquire();
  std::optional<TransferServerStatus> copy;
  {
    std::lock_guard lock(status_mutex);
    copy = status_record;
  }
  lifecycle_log("stop requested status=" +
                (copy ? fmt::format("port={} ip={} path={}", copy->port, copy->ip, copy->path) : std::string("none")));
  std::shared_ptr<DoneSignal> http_done, udp_done;
  {
    std::lock_guard lock(task_mutex);
    http_done = std::exchange(http_task, nullptr);
    udp_done = std::exchange(udp_task, nullptr);
  }
  stop_watch(watch_mutex, address_watch);
  send_stop(http_mutex, http_shutdown);
  send_stop(udp_mutex, udp_shutdown);
  {
    std::lock_guard lock(mdns_mutex);
    if (mdns_daemon) {
      lifecycle_log("shutting down mdns publisher");
      mdns_daemon->shutdown();
      mdns_daemon.reset();
    }
    mdns_record.reset();
  }
  // A session that does not end (a stuck peer, a fault in its handler) must
  // not hold this stop, and with it every later start and stop, for good:
  // the listeners are closed already, so the port is free either way.
  if (udp_done && !co_await udp_done->wait_for(kStopLimit))
    lifecycle_log("discovery responder did not end within the stop's limit");
  if (http_done && !co_await http_done->wait_for(kStopLimit))
    lifecycle_log("http server sessions did not end within the stop's limit");
  {
    std::lock_guard lock(status_mutex);
    status_record.reset();
  }
  lifecycle_log("stop completed");
  co_return std::expected<void, std::string>{};
}

// ---- receive switch ---------------------------------------------------------------------

fs::path get_transfer_receive_config_path() { return settings_base() / ".quorvane" / "file_transfer_receive.json"; }

bool load_transfer_receive_enabled_from_disk() {
  const fs::path path = get_transfer_receive_config_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return true;
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  std::ostringstream buf;
  buf << in.rdbuf();
  auto v = common::json::parse_strict(buf.str());
  if (!v) return true;
  if (v->is_array()) {
    if (v->size() == 1 && (*v)[0].is_boolean()) return (*v)[0].get<bool>();
    return true;
  }
  if (v->is_object()) {
    auto it = v->find("enabled");
    if (it != v->end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

std::expected<void, std::string> save_transfer_receive_config_to_disk(const TransferReceiveConfig& config) {
  const fs::path path = get_transfer_receive_config_path();
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(error_text(ec));
  }
  ordered_json j = ordered_json::object();
  j["enabled"] = config.enabled;
  return common::write_file_atomic(path, j.dump(2));
}

std::expected<void, std::string> remove_path_if_exists(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return {};
  if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
    if (ec) return std::unexpected(fmt::format("Failed to remove dir {}: {}", path.string(), error_text(ec)));
    return {};
  }
  fs::remove(path, ec);
  if (ec) return std::unexpected(fmt::format("Failed to remove file {}: {}", path.string(), error_text(ec)));
  return {};
}

void set_listen_address(std::string address) {
  std::lock_guard lock(g_listen_mutex);
  g_listen_address = std::move(address);
}

std::string listen_address() {
  std::lock_guard lock(g_listen_mutex);
  return g_listen_address;
}

// ---- commands ---------------------------------------------------------------------------

awaitable<Outcome> start_media_server(host::Host& app, MediaServerState& state, std::string path, std::uint16_t port,
                                      std::optional<std::string> username, std::optional<std::string> password) {
  auto started = co_await state.start(app, std::move(path), port, std::move(username), std::move(password));
  if (!started) co_return std::unexpected(started.error());
  co_return common::json_text(to_json(*started));
}

awaitable<Outcome> stop_media_server(MediaServerState& state) {
  (void)co_await state.stop();
  co_return nullptr;
}

awaitable<Outcome> check_media_server_status(MediaServerState& state) {
  if (!state.is_running()) co_return nullptr;
  std::optional<MediaServerConfig> copy;
  {
    std::lock_guard lock(state.config_mutex);
    copy = state.config;
  }
  if (!copy) co_return nullptr;
  co_return common::json_text(to_json(*copy));
}

awaitable<Outcome> scan_media_folder(std::string path) {
  co_return common::json_text(to_json(folder_statistics(path)));
}

awaitable<Outcome> ensure_transfer_server_started(host::Host& app, TransferServerState& state) {
  if (!load_transfer_receive_enabled_from_disk())
    co_return std::unexpected(std::string("已关闭接收文件传输，请在设置中重新开启"));
  auto started = co_await state.ensure_started(app);
  if (!started) co_return std::unexpected(started.error());
  co_return common::json_text(to_json(*started));
}

awaitable<Outcome> check_transfer_server_status(TransferServerState& state) {
  auto s = state.status();
  if (!s) co_return nullptr;
  co_return common::json_text(to_json(*s));
}

awaitable<Outcome> stop_transfer_server(TransferServerState& state) {
  (void)co_await state.stop();
  co_return nullptr;
}

Outcome get_transfer_receive_enabled() { return load_transfer_receive_enabled_from_disk(); }

awaitable<Outcome> set_transfer_receive_enabled(host::Host& app, TransferServerState& state, bool enabled) {
  if (auto saved = save_transfer_receive_config_to_disk({enabled}); !saved)
    co_return std::unexpected("Failed to save transfer receive config: " + saved.error());
  if (!enabled) (void)co_await state.stop();
  app.emit("file-transfer-receive-enabled-changed", {{"enabled", enabled}});
  co_return nullptr;
}

awaitable<Outcome> clear_file_transfer_local_data(host::Host& app, TransferServerState& state) {
  (void)co_await state.stop();
  AppHandle handle = app_handle(app);
  auto data = handle.app_data_dir();
  if (!data) co_return std::unexpected("Failed to resolve app data dir: " + data.error());
  auto local = app_local_data_dir();
  if (!local) co_return std::unexpected("Failed to resolve app local data dir: " + local.error());
  {
    // The records file must not change under a read-change-write.
    auto records = lock_incoming_records();
    if (auto r = remove_path_if_exists(*data / "file-transfer"); !r) co_return std::unexpected(r.error());
  }
  for (const fs::path& p : {*data / "file-transfer-webdav", *local / "file-transfer-outbox", *local / "file-transfer-text"}) {
    if (auto r = remove_path_if_exists(p); !r) co_return std::unexpected(r.error());
  }
  co_return nullptr;
}

awaitable<Outcome> load_incoming_file_transfer_records(host::Host& app) {
  auto records = files::load_incoming_file_transfer_records(app_handle(app));
  if (!records) co_return std::unexpected(records.error());
  co_return common::json_text(*records);
}

awaitable<Outcome> remove_incoming_file_transfer_record(host::Host& app, std::string record_id) {
  auto removed = files::remove_incoming_file_transfer_record(app_handle(app), record_id);
  if (!removed) co_return std::unexpected(removed.error());
  co_return nullptr;
}

}  // namespace files
