#include "discovery/services.hpp"

#include "common/log.hpp"
#include "discovery/adapters.hpp"
#include "discovery/blocking.hpp"
#include "discovery/device.hpp"
#include "discovery/device_search.hpp"
#include "discovery/native_webrtc.hpp"
#include "discovery/signaling.hpp"
#include "discovery/tv_command.hpp"
#include "platform/network_tools.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>

namespace discovery {

using common::not_available;
using Json = nlohmann::json;

namespace {
std::string trimmed_env(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v ? v : "";
  const auto ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}
}  // namespace

Outcome get_local_host_name() {
  for (const char* var : {"COMPUTERNAME", "HOSTNAME"}) {
    if (auto v = trimmed_env(var); !v.empty()) return v;
  }
  return std::unexpected(std::string("No host name found"));
}

awaitable<Outcome> assess_cast_network(std::optional<std::string> target_ip) {
  auto a = co_await discovery::assess_cast_network_record(std::move(target_ip));
  if (!a) co_return std::unexpected(a.error());
  co_return to_json(*a);
}

awaitable<Outcome> check_host_reachable(std::string ip) {
  auto r = co_await discovery::host_reachable(std::move(ip));
  if (!r) co_return std::unexpected(r.error());
  co_return Json(*r);
}

awaitable<Outcome> collect_feedback_hardware_diagnostics(host::Host&) {
  co_return native_webrtc::hardware_diagnostics(native_webrtc::now_rfc3339_utc());
}

awaitable<Outcome> flush_discovery_mdns(host::Host& app) {
  if (auto state = app.try_state<tessaly_service::TessalyServiceState>()) {
    auto pending = tessaly_service::flush_and_reannounce(*state);
    co_await std::move(pending);
  } else {
    common::logging::info(tessaly_service::kTarget, "[TessalyService] 挂断兜底刷新跳过：服务未运行");
  }
  co_return Json(nullptr);
}

awaitable<Outcome> get_local_ip() {
  auto ip = local_ip();
  if (!ip) co_return std::unexpected(ip.error());
  co_return Json(*ip);
}

awaitable<Outcome> get_local_ip_for_target(std::optional<std::string> target_ip) {
  // Started outside the co_await expression: GCC 12 destroys its temporaries twice.
  auto pending =
      run_blocking([target = std::move(target_ip)] { return local_ip_for_target(target, system_local_ip_sources()); });
  auto ip = co_await std::move(pending);
  if (!ip) co_return std::unexpected(ip.error());
  if (!*ip) co_return std::unexpected(ip->error());
  co_return Json(**ip);
}

awaitable<Outcome> get_local_mac_address() {
  auto lookup = platform::default_mac_address();
  if (lookup.failed) co_return std::unexpected(std::string("Internal API error"));
  if (!lookup.mac) co_return std::unexpected(std::string("No MAC address found"));
  co_return Json(*lookup.mac);
}

awaitable<Outcome> get_network_adapters() {
  auto listed = co_await run_blocking([] { return list_network_adapters(); });
  if (!listed) co_return std::unexpected(listed.error());
  if (!*listed) co_return std::unexpected(listed->error());
  co_return to_json(**listed);
}

awaitable<Outcome> search_devices(std::optional<std::string> mode, std::optional<std::string> known_ip) {
  auto found = co_await run_device_search(std::move(mode), std::move(known_ip));
  if (!found) co_return std::unexpected(found.error());
  co_return to_json(*found);
}

awaitable<Outcome> send_command(nlohmann::json params) {
  auto p = read_send_command_params(params);
  if (!p) co_return std::unexpected("invalid args `params` for command `send_command`: " + p.error());
  auto sent = co_await send_tv_command(*p);
  if (!sent) co_return std::unexpected(sent.error());
  co_return Json(nullptr);
}

awaitable<Outcome> start_signaling_server(std::uint16_t port) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto bound = signaling::start_signaling_server(ex, port);
  if (!bound) co_return std::unexpected(bound.error());
  co_return Json(*bound);
}

}  // namespace discovery

namespace native_webrtc {

namespace {
Outcome unsupported() { return std::unexpected(std::string(kUnsupported)); }
}  // namespace

awaitable<Outcome> add_native_webrtc_candidate(NativeWebRTCState&, std::string, std::int32_t, std::string) {
  co_return unsupported();
}
awaitable<Outcome> clear_native_webrtc_launch_recommendation_cache(host::Host&) { co_return nlohmann::json(false); }
awaitable<Outcome> get_native_webrtc_boot_policy(host::Host&) { co_return boot_policy(); }
awaitable<Outcome> notify_native_webrtc_receiver_issue(host::Host&, NativeWebRTCState&, std::string,
                                                       std::optional<std::string>) {
  co_return unsupported();
}
awaitable<Outcome> request_native_webrtc_keyframe(NativeWebRTCState&) { co_return unsupported(); }
awaitable<Outcome> resolve_native_webrtc_launch_recommendation(host::Host&, nlohmann::json config) {
  if (auto c = check_native_webrtc_config(config); !c)
    co_return std::unexpected("invalid args `config` for command `resolve_native_webrtc_launch_recommendation`: " +
                              c.error());
  co_return launch_recommendation(now_rfc3339_utc());
}
awaitable<Outcome> set_native_webrtc_answer(NativeWebRTCState&, std::string) { co_return unsupported(); }
awaitable<Outcome> start_native_webrtc(host::Host&, NativeWebRTCState&, nlohmann::json config) {
  if (auto c = check_native_webrtc_config(config); !c)
    co_return std::unexpected("invalid args `config` for command `start_native_webrtc`: " + c.error());
  co_return unsupported();
}
awaitable<Outcome> stop_native_webrtc(host::Host&, NativeWebRTCState&) { co_return nlohmann::json(nullptr); }
awaitable<Outcome> update_native_webrtc_fit_mode(host::Host&, NativeWebRTCState&, std::string) {
  co_return unsupported();
}

}  // namespace native_webrtc

namespace tessaly_service {

namespace {

std::mutex g_links_mutex;
AppLinks g_links;

AppLinks links() {
  std::lock_guard lock(g_links_mutex);
  return g_links;
}

ManifestSources sources_of(host::Host& app) {
  auto l = links();
  ManifestSources s;
  if (l.cast) s.cast = [&app, f = l.cast] { return f(app); };
  if (l.media) s.media = [&app, f = l.media] { return f(app); };
  if (l.file_transfer) s.file_transfer = [&app, f = l.file_transfer] { return f(app); };
  return s;
}

awaitable<std::expected<void, std::string>> receiver_op(const AppLinks::ReceiverOp& op, host::Host& app,
                                                        std::shared_ptr<receiver::commands::ReceiverState> rx) {
  if (!op) co_return std::unexpected(common::not_available("the phone receiver").error());
  auto pending = op(app, std::move(rx));
  co_return co_await std::move(pending);
}

}  // namespace

void set_app_links(AppLinks l) {
  std::lock_guard lock(g_links_mutex);
  g_links = std::move(l);
}

awaitable<void> start(host::Host& app) {
  auto state = app.try_state<TessalyServiceState>();
  std::expected<void, std::string> r = std::unexpected(std::string("no service state"));
  if (state) {
    auto pending = start_service(state, app.executor(), sources_of(app));
    r = co_await std::move(pending);
  }
  if (!r) common::logging::error("quorvane_desktop", "[TessalyService] 通用接口服务启动失败: " + r.error());
}

void stop(host::Host& app) {
  if (auto state = app.try_state<TessalyServiceState>()) stop_service(*state);
}

awaitable<void> refresh_network(host::Host& app, bool force) {
  auto state = app.try_state<TessalyServiceState>();
  if (!state) co_return;
  auto pending = refresh_network(*state, force);
  co_await std::move(pending);
}

awaitable<Outcome> restart_discovery_service(host::Host& app, std::shared_ptr<receiver::commands::ReceiverState> rx) {
  const auto l = links();
  auto stopping = receiver_op(l.stop_receiver, app, rx);
  if (auto r = co_await std::move(stopping); !r) co_return std::unexpected(r.error());
  auto starting = receiver_op(l.start_receiver, app, rx);
  if (auto r = co_await std::move(starting); !r) co_return std::unexpected(r.error());
  auto refreshing = refresh_network(app, true);
  co_await std::move(refreshing);
  co_return nlohmann::json(nullptr);
}

}  // namespace tessaly_service
