// What the relay reads of its peers' text: the room id of a path and the
// type of a message, kept apart from the server so they can be fuzzed alone.
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "discovery/signaling.hpp"

#include <fmt/format.h>

#include <cctype>

namespace signaling {

std::optional<std::string> decode_room_id(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  if (common::utf8::lossy(out) != out) return std::nullopt;
  return out;
}

std::string message_summary(std::string_view message) {
  // Only an object can carry a type; anything else needs no parse.
  const auto first = message.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || message[first] != '{') return fmt::format("{} bytes", message.size());
  if (auto v = common::json::parse_strict(message); v && v->is_object()) {
    if (auto it = v->find("type"); it != v->end() && it->is_string())
      return fmt::format("type={}, {} bytes", it->get<std::string>(), message.size());
  }
  return fmt::format("{} bytes", message.size());
}

}  // namespace signaling
