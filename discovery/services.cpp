#include "discovery/services.hpp"

#include "common/log.hpp"

#include <cstdlib>

namespace discovery {

using common::not_available;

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

awaitable<Outcome> assess_cast_network(std::optional<std::string>) { co_return not_available("assess_cast_network"); }
awaitable<Outcome> check_host_reachable(std::string) { co_return not_available("check_host_reachable"); }
awaitable<Outcome> collect_feedback_hardware_diagnostics(core::Host&) {
  co_return not_available("collect_feedback_hardware_diagnostics");
}
awaitable<Outcome> flush_discovery_mdns(core::Host&) { co_return not_available("flush_discovery_mdns"); }
awaitable<Outcome> get_local_ip() { co_return not_available("get_local_ip"); }
awaitable<Outcome> get_local_ip_for_target(std::optional<std::string>) {
  co_return not_available("get_local_ip_for_target");
}
awaitable<Outcome> get_local_mac_address() { co_return not_available("get_local_mac_address"); }
awaitable<Outcome> get_network_adapters() { co_return not_available("get_network_adapters"); }
awaitable<Outcome> search_devices(std::optional<std::string>, std::optional<std::string>) {
  co_return not_available("search_devices");
}
awaitable<Outcome> send_command(nlohmann::json) { co_return not_available("send_command"); }
awaitable<Outcome> start_signaling_server(std::uint16_t) { co_return not_available("start_signaling_server"); }

}  // namespace discovery

namespace native_webrtc {

using common::not_available;

namespace {
Outcome unsupported() { return std::unexpected(std::string(discovery::kNativeWebRtcUnsupported)); }
}  // namespace

awaitable<Outcome> add_native_webrtc_candidate(NativeWebRTCState&, std::string, std::int32_t, std::string) {
  co_return unsupported();
}
awaitable<Outcome> clear_native_webrtc_launch_recommendation_cache(core::Host&) { co_return nlohmann::json(false); }
awaitable<Outcome> get_native_webrtc_boot_policy(core::Host&) {
  co_return not_available("get_native_webrtc_boot_policy");
}
awaitable<Outcome> notify_native_webrtc_receiver_issue(core::Host&, NativeWebRTCState&, std::string,
                                                       std::optional<std::string>) {
  co_return unsupported();
}
awaitable<Outcome> request_native_webrtc_keyframe(NativeWebRTCState&) { co_return unsupported(); }
awaitable<Outcome> resolve_native_webrtc_launch_recommendation(core::Host&, nlohmann::json) {
  co_return not_available("resolve_native_webrtc_launch_recommendation");
}
awaitable<Outcome> set_native_webrtc_answer(NativeWebRTCState&, std::string) {
  co_return not_available("set_native_webrtc_answer");
}
awaitable<Outcome> start_native_webrtc(core::Host&, NativeWebRTCState&, nlohmann::json) { co_return unsupported(); }
awaitable<Outcome> stop_native_webrtc(core::Host&, NativeWebRTCState&) { co_return nlohmann::json(nullptr); }
awaitable<Outcome> update_native_webrtc_fit_mode(core::Host&, NativeWebRTCState&, std::string) {
  co_return unsupported();
}

}  // namespace native_webrtc

namespace tessaly_service {

awaitable<void> start(core::Host&) {
  common::logging::error("quorvane_desktop::tessaly_service",
                         "[TessalyService] 通用接口服务启动失败: " + common::not_available("advertised service").error());
  co_return;
}
void stop(core::Host&) {}
awaitable<Outcome> restart_discovery_service(core::Host&, std::shared_ptr<receiver::commands::ReceiverState>) {
  co_return common::not_available("restart_discovery_service");
}

}  // namespace tessaly_service
