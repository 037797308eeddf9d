#include "receiver/signaling.hpp"

#include "common/log.hpp"
#include "common/random.hpp"
#include "receiver/protocol.hpp"
#include "receiver/wire.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>

namespace receiver::signaling {

namespace {

using Json = nlohmann::json;
namespace log = common::logging;
using protocol::MIN_PROTOCOL_VERSION;
using protocol::PROTOCOL_VERSION;

// A whole number clamped to 32 bits; fractions, exponents, numbers beyond 64
// bits and other types give 1.
std::int32_t version_number(const Json& v) {
  constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 1;
    return u > static_cast<std::uint64_t>(hi) ? static_cast<std::int32_t>(hi) : static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return static_cast<std::int32_t>(i < lo ? lo : i > hi ? hi : i);
  }
  return 1;
}

const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string reject(const char* reason, const char* message) {
  return Json{{"message", message}, {"protocolVersion", PROTOCOL_VERSION}, {"rejectReason", reason}, {"status", "reject"}}
      .dump();
}

}  // namespace

PhoneProto parse_phone_proto(const Json& request) {
  PhoneProto p;
  const Json* proto = member(request, "proto");
  if (proto && !proto->is_object()) proto = nullptr;
  if (const Json* v = proto ? member(*proto, "version") : nullptr)
    p.version = version_number(*v);
  else if (const Json* pv = member(request, "protocolVersion"))
    p.version = version_number(*pv);
  if (const Json* mv = proto ? member(*proto, "minVersion") : nullptr) p.min_version = version_number(*mv);
  if (const Json* f = proto ? member(*proto, "features") : nullptr; f && f->is_array()) {
    std::vector<std::string> list;
    for (const auto& e : *f)
      if (e.is_string()) list.push_back(e.get<std::string>());
    p.features = std::move(list);
  }
  return p;
}

std::string random_session_id() {
  std::uint64_t v = 0;
  while (v == 0) v = common::random_u64();
  return fmt::format("{}{:x}", kSessionPrefix, v);
}

Reply handle_negotiation(const SignalingState& state, std::string_view body, const std::string& peer_ip) {
  if (state.control) {
    std::optional<std::string> busy_with;
    {
      std::lock_guard l(state.control->mutex);
      if (state.control->session_peer && *state.control->session_peer != peer_ip &&
          tcp_server::session_active(*state.control, std::chrono::steady_clock::now(), state.session_grace))
        busy_with = state.control->session_peer;
    }
    if (busy_with) {
      log::warn(kTarget, fmt::format("Tidelink 协商被拒：{} 正在投屏，拒绝来自 {} 的协商（接收端忙）", *busy_with, peer_ip));
      if (state.on_busy) state.on_busy(peer_ip);
      return {false, reject("receiver_busy", std::string(kBusyMessage).c_str())};
    }
  }
  auto request = Json::parse(body.begin(), body.end(), nullptr, false);
  if (request.is_discarded()) request = nullptr;
  const auto phone = parse_phone_proto(request);

  if (phone.version < MIN_PROTOCOL_VERSION) {
    log::warn(kTarget, fmt::format("Tidelink 协商被拒：手机协议版本 {} 低于本端最低支持的 {}", phone.version,
                                   MIN_PROTOCOL_VERSION));
    return {false, reject("phone_too_old", "手机端版本过低，请升级手机端后再投屏")};
  }
  if (phone.min_version > PROTOCOL_VERSION) {
    log::warn(kTarget, fmt::format("Tidelink 协商被拒：手机要求最低协议版本 {}，本端只有 {}", phone.min_version,
                                   PROTOCOL_VERSION));
    return {false, reject("pc_too_old", "电脑端版本过低，请升级电脑端后再投屏")};
  }

  const auto agreed = protocol::NegotiatedProto::negotiate(phone.version, phone.features);
  log::info(kTarget, fmt::format("Tidelink 协议协商：手机声明 version={} minVersion={}，有效版本={}；手机能力=[{}]，交集=[{}]",
                                 phone.version, phone.min_version, agreed.version,
                                 wire::loggable(protocol::join_features(agreed.peer_features)),
                                 protocol::join_features(agreed.features)));

  const std::string id = state.new_session_id ? state.new_session_id() : random_session_id();
  if (state.control) {
    std::lock_guard l(state.control->mutex);
    state.control->session_id = id;
    state.control->authenticated = false;
    state.control->remote_enabled = false;
    state.control->negotiated = agreed;
    if (state.control->session_peer != peer_ip) state.control->remote_wanted = false;
    state.control->session_peer = peer_ip;
    state.control->session_pending_since = std::chrono::steady_clock::now();
  }
  if (state.session_tx) (void)state.session_tx(id);

  Json features = Json::array();
  for (auto f : protocol::LOCAL_FEATURES) features.push_back(std::string(f));
  Json reply{
      {"ports", {{"audio", state.audio_port}, {"control", state.control_port}, {"video", state.video_port}}},
      {"proto", {{"features", std::move(features)}, {"minVersion", MIN_PROTOCOL_VERSION}, {"version", agreed.version}}},
      {"protocolVersion", PROTOCOL_VERSION},
      {"sessionId", id},
      {"status", "accept"},
      {"tvInfo", {{"ip", state.ip}, {"mac", state.mac}, {"network", "wifi"}, {"sdkInt", 30}, {"versionRelease", "11"}}},
      {"video", {{"bitrateMode", "cbr"}, {"maxBitrateKbps", 12000}, {"maxTier", 3}, {"targetFps", 60}}},
  };
  return {true, reply.dump()};
}

}  // namespace receiver::signaling
