#pragma once
// A record whose field order the interface sees, carried through the
// byte-ordered nlohmann::json of command replies and event payloads: the
// value holds the record's compact JSON text, which the shell writes out
// as it stands instead of re-serialising (and re-sorting) it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace common {

inline constexpr std::uint64_t kJsonTextSubtype = 0x4A;

inline nlohmann::json json_text(const nlohmann::ordered_json& value) {
  const std::string text = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kJsonTextSubtype);
}

// Either JSON flavour: a command outcome is ordered JSON, an event payload plain.
template <class BasicJson>
bool is_json_text(const BasicJson& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kJsonTextSubtype;
}

template <class BasicJson>
std::string json_text_of(const BasicJson& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// The plain value of either form (tests and callers that only read fields).
inline nlohmann::json plain_json(const nlohmann::json& value) {
  return is_json_text(value) ? nlohmann::json::parse(json_text_of(value)) : value;
}

}  // namespace common
