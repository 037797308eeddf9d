#pragma once
// Values in log lines, in the debug form the back end's lines use: texts
// quoted, with quotes, backslashes and control bytes escaped (a text from
// outside cannot end a line or forge the next one), options as Some(...) or
// None.
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// "a\"b\n" -> "\"a\\\"b\\n\""; other control bytes as \u{1f}, bytes from
// 0x80 as they are.
std::string debug_quoted(std::string_view text);

// A text from outside as it stands in a log line, unquoted: control bytes
// as \xNN (uppercase), so it cannot end the line or forge the next one.
std::string escape_controls(std::string_view text);

inline std::string debug_flag(bool v) { return v ? "true" : "false"; }

// Some("...") with the text quoted as above, or None.
std::string debug_text(const std::optional<std::string>& v);

template <std::integral T>
  requires(!std::same_as<T, bool>)
std::string debug_text(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace common
