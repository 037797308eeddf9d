#pragma once
// LAN discovery, TV commands, the advertised service and the signalling relay
// as the shell core sees them.
#include "common/outcome.hpp"
#include "discovery/advertised_service.hpp"
#include "host/host.hpp"
#include "discovery/native_webrtc.hpp"
#include "discovery/tv_command.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace discovery {

using boost::asio::awaitable;
using common::Outcome;

inline constexpr std::string_view kNativeWebRtcUnsupported = native_webrtc::kUnsupported;

Outcome get_local_host_name();
awaitable<Outcome> assess_cast_network(std::optional<std::string> target_ip);
awaitable<Outcome> check_host_reachable(std::string ip);
awaitable<Outcome> collect_feedback_hardware_diagnostics(host::Host& app);
awaitable<Outcome> flush_discovery_mdns(host::Host& app);
awaitable<Outcome> get_local_ip();
awaitable<Outcome> get_local_ip_for_target(std::optional<std::string> target_ip);
awaitable<Outcome> get_local_mac_address();
awaitable<Outcome> get_network_adapters();
awaitable<Outcome> search_devices(std::optional<std::string> mode, std::optional<std::string> known_ip);
awaitable<Outcome> send_command(nlohmann::json params);
awaitable<Outcome> start_signaling_server(std::uint16_t port);

}  // namespace discovery

namespace native_webrtc {

using boost::asio::awaitable;
using common::Outcome;

struct NativeWebRTCState {
  std::mutex mutex;
};

awaitable<Outcome> add_native_webrtc_candidate(NativeWebRTCState& state, std::string candidate,
                                               std::int32_t sdp_mline_index, std::string sdp_mid);
awaitable<Outcome> clear_native_webrtc_launch_recommendation_cache(host::Host& app);
awaitable<Outcome> get_native_webrtc_boot_policy(host::Host& app);
awaitable<Outcome> notify_native_webrtc_receiver_issue(host::Host& app, NativeWebRTCState& state,
                                                       std::string issue_type, std::optional<std::string> message);
awaitable<Outcome> request_native_webrtc_keyframe(NativeWebRTCState& state);
awaitable<Outcome> resolve_native_webrtc_launch_recommendation(host::Host& app, nlohmann::json config);
awaitable<Outcome> set_native_webrtc_answer(NativeWebRTCState& state, std::string sdp);
awaitable<Outcome> start_native_webrtc(host::Host& app, NativeWebRTCState& state, nlohmann::json config);
awaitable<Outcome> stop_native_webrtc(host::Host& app, NativeWebRTCState& state);
awaitable<Outcome> update_native_webrtc_fit_mode(host::Host& app, NativeWebRTCState& state, std::string fit_mode);

}  // namespace native_webrtc

namespace receiver::commands {
struct ReceiverState;
}

namespace tessaly_service {

using boost::asio::awaitable;
using common::Outcome;

// What the advertised service reads of the subsystems built after this one;
// the shell core installs it at start-up. Until then the capabilities read
// as unavailable and the receiver cannot be restarted.
struct AppLinks {
  std::function<std::optional<CastStatus>(host::Host&)> cast;
  std::function<std::optional<MediaStatus>(host::Host&)> media;
  std::function<std::optional<std::uint16_t>(host::Host&)> file_transfer;
  using ReceiverOp = std::function<awaitable<std::expected<void, std::string>>(
      host::Host&, std::shared_ptr<receiver::commands::ReceiverState>)>;
  ReceiverOp stop_receiver;
  ReceiverOp start_receiver;
};
void set_app_links(AppLinks links);

// The start-up task of the setup hook; logs its own failure.
awaitable<void> start(host::Host& app);
// Withdraws the record and stops the server; never fails.
void stop(host::Host& app);
// A network change: the record again with fresh addresses (at most every 15 s unless forced).
awaitable<void> refresh_network(host::Host& app, bool force = false);
awaitable<Outcome> restart_discovery_service(host::Host& app, std::shared_ptr<receiver::commands::ReceiverState> rx);

}  // namespace tessaly_service
