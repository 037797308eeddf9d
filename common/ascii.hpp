#pragma once
// Small text helpers for protocol fields, which are ASCII whatever the bytes
// around them: trimming HTTP's optional white space, lower-casing A-Z only,
// and strict decimal numbers. (Unicode text goes through common/utf8.hpp.)
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace common::ascii {

// Without the spaces and tabs at both ends (RFC 9110's OWS).
inline std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A-Z to a-z; every other byte (UTF-8 included) as it is.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Decimal digits only, the whole text, within 64 bits; no sign, no blanks.
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace common::ascii
