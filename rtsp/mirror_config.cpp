#include "rtsp/mirror_config.hpp"

#include "common/json.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace publisher::legacy_rtsp {

namespace {

using common::json::describe_value;
using Json = nlohmann::json;

enum class Kind { U32, I32, U64, Text, Bool };

struct Field {
  std::string_view key;
  Kind kind;
};

// Field order is the array form's order.
constexpr std::array<Field, kMirrorConfigFields> kFields{{
    {"width", Kind::U32},         {"height", Kind::U32},      {"framerate", Kind::U32},
    {"bitrate", Kind::Text},      {"rtsp_profile", Kind::Text}, {"fit_mode", Kind::Text},
    {"audio_enabled", Kind::Bool}, {"audio_device", Kind::Text}, {"source_id", Kind::Text},
    {"monitor_index", Kind::U32}, {"monitor_handle", Kind::U64}, {"crop_x", Kind::I32},
    {"crop_y", Kind::I32},        {"crop_w", Kind::U32},      {"crop_h", Kind::U32},
}};

const char* expected_of(Kind k) {
  switch (k) {
    case Kind::U32: return "u32";
    case Kind::I32: return "i32";
    case Kind::U64: return "u64";
    case Kind::Text: return "a string";
    case Kind::Bool: return "a boolean";
  }
  return "a value";
}

template <class Int>
std::expected<Int, std::string> integer(const Json& v, Kind k) {
  if (!v.is_number_integer())
    return std::unexpected(fmt::format("invalid type: {}, expected {}", describe_value(v), expected_of(k)));
  auto r = common::json::to_int<Int>(v);
  if (!r) return std::unexpected(fmt::format("invalid value: {}, expected {}", describe_value(v), expected_of(k)));
  return *r;
}

template <class T>
std::expected<void, std::string> put(std::expected<T, std::string> r, std::optional<T>& slot) {
  if (!r) return std::unexpected(r.error());
  slot = *r;
  return {};
}

std::expected<void, std::string> read_field(std::size_t index, const Json& v, MirrorConfig& c) {
  if (v.is_null()) return {};
  const Field& f = kFields[index];
  auto text = [&]() -> std::expected<std::string, std::string> {
    if (!v.is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_value(v)));
    return v.get<std::string>();
  };
  switch (index) {
    case 0: return put(integer<std::uint32_t>(v, f.kind), c.width);
    case 1: return put(integer<std::uint32_t>(v, f.kind), c.height);
    case 2: return put(integer<std::uint32_t>(v, f.kind), c.framerate);
    case 3: return put(text(), c.bitrate);
    case 4: return put(text(), c.rtsp_profile);
    case 5: return put(text(), c.fit_mode);
    case 6:
      if (!v.is_boolean())
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe_value(v)));
      c.audio_enabled = v.get<bool>();
      return {};
    case 7: return put(text(), c.audio_device);
    case 8: return put(text(), c.source_id);
    case 9: return put(integer<std::uint32_t>(v, f.kind), c.monitor_index);
    case 10: return put(integer<std::uint64_t>(v, f.kind), c.monitor_handle);
    case 11: return put(integer<std::int32_t>(v, f.kind), c.crop_x);
    case 12: return put(integer<std::int32_t>(v, f.kind), c.crop_y);
    case 13: return put(integer<std::uint32_t>(v, f.kind), c.crop_w);
    case 14: return put(integer<std::uint32_t>(v, f.kind), c.crop_h);
  }
  return {};
}

}  // namespace

std::expected<MirrorConfig, std::string> read_mirror_config(const nlohmann::json& value) {
  MirrorConfig c;
  if (value.is_object()) {
    // The strict parser has already refused repeated keys ("duplicate field").
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i].key));
      if (it == value.end()) continue;
      if (auto r = read_field(i, *it, c); !r) return std::unexpected(r.error());
    }
    return c;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (i >= value.size())
        return std::unexpected(
            fmt::format("invalid length {}, expected struct MirrorConfig with 15 elements", value.size()));
      if (auto r = read_field(i, value[i], c); !r) return std::unexpected(r.error());
    }
    if (value.size() > kFields.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return c;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct MirrorConfig", describe_value(value)));
}

std::expected<void, std::string> check_mirror_config(const nlohmann::json& value) {
  auto r = read_mirror_config(value);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace publisher::legacy_rtsp
