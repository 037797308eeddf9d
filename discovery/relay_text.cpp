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

namespace {

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Past a string that starts at text[i] == '"'; npos when it never ends.
std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

// Past one value of any kind starting at text[i]; npos when it never ends.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::string_view::npos;
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        i = skip_string(text, i);
        if (i == std::string_view::npos) return i;
        --i;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && !json_ws(text[i])) ++i;
  return i;
}

enum class Scan { Found, Absent, Unsure };

// The top-level "type" of an object, read without building the document: a
// relay passes every message, and this runs for each one. Anything unusual
// (escapes in the key or value, broken structure) is left to the full parser.
Scan scan_type(std::string_view text, std::string_view& type) {
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && json_ws(text[i])) ++i;
  };
  skip_ws();
  if (i >= text.size() || text[i] != '{') return Scan::Unsure;
  ++i;
  skip_ws();
  if (i < text.size() && text[i] == '}') return Scan::Absent;
  for (;;) {
    if (i >= text.size() || text[i] != '"') return Scan::Unsure;
    const std::size_t key_end = skip_string(text, i);
    if (key_end == std::string_view::npos) return Scan::Unsure;
    const std::string_view key = text.substr(i + 1, key_end - i - 2);
    if (key.find('\\') != std::string_view::npos) return Scan::Unsure;
    i = key_end;
    skip_ws();
    if (i >= text.size() || text[i] != ':') return Scan::Unsure;
    ++i;
    skip_ws();
    const std::size_t value_end = skip_value(text, i);
    if (value_end == std::string_view::npos || value_end == i) return Scan::Unsure;
    if (key == "type") {
      if (text[i] != '"') return Scan::Absent;
      type = text.substr(i + 1, value_end - i - 2);
      return type.find('\\') == std::string_view::npos ? Scan::Found : Scan::Unsure;
    }
    i = value_end;
    skip_ws();
    if (i < text.size() && text[i] == ',') {
      ++i;
      skip_ws();
      continue;
    }
    return i < text.size() && text[i] == '}' ? Scan::Absent : Scan::Unsure;
  }
}

}  // namespace

std::string message_summary(std::string_view message) {
  // Only an object can carry a type; anything else needs no parse.
  const auto first = message.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || message[first] != '{') return fmt::format("{} bytes", message.size());
  std::string_view type;
  switch (scan_type(message, type)) {
    case Scan::Found: return fmt::format("type={}, {} bytes", type, message.size());
    case Scan::Absent: return fmt::format("{} bytes", message.size());
    case Scan::Unsure: break;
  }
  if (auto v = common::json::parse_strict(message); v && v->is_object()) {
    if (auto it = v->find("type"); it != v->end() && it->is_string())
      return fmt::format("type={}, {} bytes", it->get<std::string>(), message.size());
  }
  return fmt::format("{} bytes", message.size());
}

}  // namespace signaling
