#include "receiver/protocol.hpp"

#include "common/utf8.hpp"

#include <algorithm>

namespace receiver::protocol {

namespace {

using D = MessageDirection;
const MessageSpec kTable[] = {
    {"control_enable", {"any_remote"}, 1, D::pc_to_phone},
    {"touch", {"touch"}, 1, D::pc_to_phone},
    {"key", {"key_nav", "key_enter"}, 1, D::pc_to_phone},
    {"text", {"text_set"}, 1, D::pc_to_phone},
    {"status_request", {}, 1, D::pc_to_phone},
    {"control_status", {}, 1, D::phone_to_pc},
    {"control_ack", {}, 1, D::phone_to_pc},
    {"touch_result", {"touch"}, 1, D::phone_to_pc},
    {"text_state", {"text_state"}, 1, D::phone_to_pc},
    {"display_info", {"display_info"}, 1, D::phone_to_pc},
};

}  // namespace

const MessageSpec* message_spec(std::string_view name) {
  for (const auto& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

FeatureSet local_features() {
  FeatureSet s;
  for (auto f : LOCAL_FEATURES) s.emplace(f);
  return s;
}

std::string join_features(const FeatureSet& set) {
  std::string out;
  auto add = [&](std::string_view name) {
    if (!out.empty()) out += ',';
    out += name;
  };
  for (auto f : FEATURE_ORDER)
    if (set.contains(f)) add(f);
  // The set is ordered by bytes already.
  for (const auto& f : set)
    if (std::find(std::begin(FEATURE_ORDER), std::end(FEATURE_ORDER), f) == std::end(FEATURE_ORDER)) add(f);
  return out;
}

FeatureSet intersect(const FeatureSet& a, const FeatureSet& b) {
  FeatureSet out;
  for (const auto& f : a)
    if (b.contains(f)) out.insert(f);
  return out;
}

FeatureSet NegotiatedProto::parse_feature_list(std::string_view text) {
  FeatureSet out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    const auto piece = common::utf8::trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

NegotiatedProto NegotiatedProto::negotiate(std::int32_t peer_version,
                                           const std::optional<std::vector<std::string>>& peer_list) {
  NegotiatedProto p;
  if (peer_list && !peer_list->empty()) {
    p.peer_features.insert(peer_list->begin(), peer_list->end());
  } else {
    for (auto f : FEATURE_ORDER) p.peer_features.emplace(f);
  }
  p.features = intersect(p.peer_features, local_features());
  p.version = std::min(peer_version, PROTOCOL_VERSION);
  return p;
}

}  // namespace receiver::protocol
