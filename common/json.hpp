#pragma once
// Strict JSON reading and whole-file JSON writing shared by every subsystem.
//
// Peers and stored files are read strictly: a duplicate key is an error rather
// than "last one wins", and integers must fit the target type exactly.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace common::json {

using Json = nlohmann::json;                 // free-form maps: keys in byte order
using OrderedJson = nlohmann::ordered_json;  // records: declared field order

// Parses one JSON document. Rejects syntax errors, trailing content and
// duplicate object keys; the error text names the problem and its offset.
template <class BasicJson>
std::expected<BasicJson, std::string> parse_strict_as(std::string_view text);

inline std::expected<Json, std::string> parse_strict(std::string_view text) {
  return parse_strict_as<Json>(text);
}
inline std::expected<OrderedJson, std::string> parse_strict_ordered(std::string_view text) {
  return parse_strict_as<OrderedJson>(text);
}

// Reads a whole file and parses it strictly.
std::expected<Json, std::string> read_file_strict(const std::filesystem::path& path);
std::expected<OrderedJson, std::string> read_file_strict_ordered(const std::filesystem::path& path);

// An integer of exactly type Int: no fractions, no floats, no out-of-range values.
template <class Int, class BasicJson>
std::expected<Int, std::string> to_int(const BasicJson& v) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected("integer out of range: " + v.dump());
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0) return std::unexpected("integer out of range: " + v.dump());
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max())
        return std::unexpected("integer out of range: " + v.dump());
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max())
        return std::unexpected("integer out of range: " + v.dump());
    }
    return static_cast<Int>(i);
  }
  return std::unexpected("expected an integer, got " + std::string(v.type_name()));
}

// An optional field of a record: its value, or null when it is absent.
template <class BasicJson = OrderedJson, class T>
BasicJson or_null(const std::optional<T>& v) {
  return v ? BasicJson(*v) : BasicJson(nullptr);
}

// A value as the command layer's type errors name it: "integer `5`",
// "string \"x\"", "sequence", "map", ... ("invalid type: <this>, expected ...").
std::string describe_value(const Json& v);

// The program's JSON files: two-space indent, written whole (temp file + rename).
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OrderedJson& v);
std::expected<void, std::string> write_file(const std::filesystem::path& path, const Json& v);
std::expected<void, std::string> write_file(const std::filesystem::path& path, const OrderedJson& v);

}  // namespace common::json
