#pragma once
// The Tidelink protocol's versions, feature names and control-message table,
// with the pure functions that agree on them. Shared by both roles.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace receiver::protocol {

inline constexpr std::int32_t PROTOCOL_VERSION = 1;
inline constexpr std::int32_t MIN_PROTOCOL_VERSION = 1;

// The nine known features, in the order sets are rendered.
inline constexpr std::string_view FEATURE_ORDER[] = {"video_h264", "audio_aac", "display_info",
                                                     "touch",      "key_nav",   "key_enter",
                                                     "text_set",   "text_ime_fallback", "text_state"};
// What this receiver supports, in the order the negotiation reply lists them.
inline constexpr std::string_view LOCAL_FEATURES[] = {"video_h264", "audio_aac", "touch",
                                                      "key_nav",    "key_enter", "text_set"};

using FeatureSet = std::set<std::string, std::less<>>;

enum class MessageDirection { pc_to_phone, phone_to_pc };

struct MessageSpec {
  std::string_view name;
  std::vector<std::string_view> features;  // descriptive only: nothing is refused for a missing feature
  std::int32_t since;
  MessageDirection direction;
};

// The row of a JSON control message type; exact, case-sensitive.
const MessageSpec* message_spec(std::string_view name);
FeatureSet local_features();
// Known names in FEATURE_ORDER, then the others in byte order, joined by ",".
std::string join_features(const FeatureSet& set);

struct NegotiatedProto {
  FeatureSet peer_features;  // all nine when the peer declared nothing
  FeatureSet features;       // peer_features ∩ LOCAL_FEATURES
  std::int32_t version = PROTOCOL_VERSION;

  // Comma-separated names, each trimmed of Unicode white space; empty pieces dropped.
  static FeatureSet parse_feature_list(std::string_view text);
  // An absent or empty list declares every known feature; the version is
  // capped at PROTOCOL_VERSION with no lower clamp.
  static NegotiatedProto negotiate(std::int32_t peer_version, const std::optional<std::vector<std::string>>& peer_list);

  bool operator==(const NegotiatedProto&) const = default;
};

FeatureSet intersect(const FeatureSet& a, const FeatureSet& b);

}  // namespace receiver::protocol
