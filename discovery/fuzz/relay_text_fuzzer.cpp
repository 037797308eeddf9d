// libFuzzer target for what the signalling relay reads of a LAN peer's text:
// the room id of the upgrade path and the summary of each relayed message.
// Input: a path segment, a zero byte, a message.
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "discovery/signaling.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto cut = all.find('\0');
  const auto segment = all.substr(0, cut);
  const auto message = cut == std::string_view::npos ? all : all.substr(cut + 1);
  if (auto room = signaling::decode_room_id(segment)) {
    // A room id is valid UTF-8 and never longer than its encoding.
    if (common::utf8::lossy(*room) != *room || room->size() > segment.size()) std::abort();
  }
  const auto summary = signaling::message_summary(message);
  if (!summary.ends_with(std::to_string(message.size()) + " bytes")) std::abort();
  // The quick scan must agree with a full parse on every well-formed message.
  if (auto doc = common::json::parse_strict(message); doc && doc->is_object()) {
    const auto it = doc->find("type");
    const std::string expected = it != doc->end() && it->is_string()
                                     ? "type=" + it->get<std::string>() + ", " + std::to_string(message.size()) + " bytes"
                                     : std::to_string(message.size()) + " bytes";
    if (summary != expected) std::abort();
  }
  return 0;
}
