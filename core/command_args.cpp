#include "core/command_args.hpp"

#include "common/json.hpp"

#include <fmt/format.h>

namespace core::args {
namespace {

std::string expected_of(const Param& p) {
  switch (p.type) {
    case Type::Text: return "a string";
    case Type::Bool: return "a boolean";
    case Type::U16: return "u16";
    case Type::U32: return "u32";
    case Type::U64: return "u64";
    case Type::I32: return "i32";
    case Type::Number: return "f64";
    case Type::TextList: return "a sequence of strings";
    case Type::TextMap: return "a map of strings";
    case Type::Record: return fmt::format("struct {}", p.record);
    case Type::CutoutList: return "a sequence of cut-out rectangles";
  }
  return "a value";
}

std::string invalid_type(const Json& v, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", common::json::describe_value(v), what);
}

template <class Int>
std::optional<std::string> integer(const Json& v, std::string_view what) {
  if (!v.is_number_integer()) return invalid_type(v, what);
  if (!common::json::to_int<Int>(v)) return fmt::format("invalid value: integer `{}`, expected {}", v.dump(), what);
  return std::nullopt;
}

std::optional<std::string> cutouts(const Json& v, std::string_view what) {
  if (!v.is_array()) return invalid_type(v, what);
  for (const auto& c : v) {
    // A record may also come as the sequence of its four fields, in order.
    if (c.is_array()) {
      if (c.size() != 4) return fmt::format("invalid length {}, expected struct Cutout with 4 elements", c.size());
      for (const auto& n : c)
        if (auto bad = integer<std::int32_t>(n, "i32")) return bad;
      continue;
    }
    if (!c.is_object()) return invalid_type(c, "struct Cutout");
    for (const char* key : {"x", "y", "width", "height"}) {
      auto it = c.find(key);
      if (it == c.end()) return fmt::format("missing field `{}`", key);
      if (auto bad = integer<std::int32_t>(*it, "i32")) return bad;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> mismatch(const Param& p, const Json& v) {
  const std::string what = expected_of(p);
  switch (p.type) {
    case Type::Text: return v.is_string() ? std::nullopt : std::optional(invalid_type(v, what));
    case Type::Bool: return v.is_boolean() ? std::nullopt : std::optional(invalid_type(v, what));
    case Type::U16: return integer<std::uint16_t>(v, what);
    case Type::U32: return integer<std::uint32_t>(v, what);
    case Type::U64: return integer<std::uint64_t>(v, what);
    case Type::I32: return integer<std::int32_t>(v, what);
    case Type::Number: return v.is_number() ? std::nullopt : std::optional(invalid_type(v, what));
    case Type::TextList:
      if (!v.is_array()) return invalid_type(v, what);
      for (const auto& e : v)
        if (!e.is_string()) return invalid_type(e, "a string");
      return std::nullopt;
    case Type::TextMap:
      if (!v.is_object()) return invalid_type(v, what);
      for (const auto& [k, e] : v.items())
        if (!e.is_string()) return invalid_type(e, "a string");
      return std::nullopt;
    case Type::Record:
      // A record with its own reader also takes the array form of its fields.
      if (!v.is_object() && !(p.reader && v.is_array())) return invalid_type(v, what);
      if (p.reader) {
        if (auto r = p.reader(v); !r) return r.error();
      }
      return std::nullopt;
    case Type::CutoutList: return cutouts(v, what);
  }
  return std::nullopt;
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::expected<Values, std::string> read(std::string_view command, std::span<const Param> params, const Json& payload,
                                        bool bytes_payload) {
  std::vector<Json> out;
  out.reserve(params.size());
  for (const auto& p : params) {
    if (bytes_payload || payload.is_binary()) {
      return std::unexpected(arg_error(
          command, p.key,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, p.key)));
    }
    const Json* value = nullptr;
    if (payload.is_object()) {
      if (auto it = payload.find(p.key); it != payload.end()) value = &*it;
    }
    if (!value || (p.optional && value->is_null())) {
      if (p.optional) {
        out.emplace_back(nullptr);
        continue;
      }
      return std::unexpected(
          arg_error(command, p.key, fmt::format("command {} missing required key {}", command, p.key)));
    }
    if (auto bad = mismatch(p, *value)) return std::unexpected(arg_error(command, p.key, *bad));
    out.push_back(*value);
  }
  return Values(std::move(out));
}

std::optional<std::string> Values::opt_text(std::size_t i) const {
  return present(i) ? std::optional(text(i)) : std::nullopt;
}
std::optional<bool> Values::opt_bool(std::size_t i) const {
  return present(i) ? std::optional(boolean(i)) : std::nullopt;
}
std::optional<std::uint16_t> Values::opt_u16(std::size_t i) const {
  return present(i) ? std::optional(u16(i)) : std::nullopt;
}
std::optional<std::uint32_t> Values::opt_u32(std::size_t i) const {
  return present(i) ? std::optional(u32(i)) : std::nullopt;
}
std::optional<std::uint64_t> Values::opt_u64(std::size_t i) const {
  return present(i) ? std::optional(u64(i)) : std::nullopt;
}
std::optional<std::int32_t> Values::opt_i32(std::size_t i) const {
  return present(i) ? std::optional(i32(i)) : std::nullopt;
}
std::optional<double> Values::opt_number(std::size_t i) const {
  return present(i) ? std::optional(number(i)) : std::nullopt;
}
std::optional<std::map<std::string, std::string>> Values::opt_text_map(std::size_t i) const {
  return present(i) ? std::optional(text_map(i)) : std::nullopt;
}

}  // namespace core::args
