#pragma once
// Typed readers of a command's argument object, with the shell's wording for
// a missing or mistyped key.
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace shell::plugins::args {

inline std::string invalid(std::string_view cmd, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(why);
}

inline const nlohmann::json* find(const nlohmann::json& a, std::string_view key) {
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() || it->is_null() ? nullptr : &*it;
}

inline std::expected<std::string, std::string> text(const nlohmann::json& a, std::string_view cmd,
                                                    std::string_view key) {
  auto* v = find(a, key);
  if (!v) return std::unexpected(invalid(cmd, key, "command " + std::string(cmd) + " missing required key " + std::string(key)));
  if (!v->is_string()) return std::unexpected(invalid(cmd, key, "invalid type: expected a string"));
  return v->get<std::string>();
}

inline std::expected<std::optional<std::string>, std::string> opt_text(const nlohmann::json& a, std::string_view cmd,
                                                                       std::string_view key) {
  auto* v = find(a, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid(cmd, key, "invalid type: expected a string"));
  return std::optional<std::string>(v->get<std::string>());
}

inline std::expected<bool, std::string> flag(const nlohmann::json& a, std::string_view cmd, std::string_view key,
                                             bool fallback) {
  auto* v = find(a, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return std::unexpected(invalid(cmd, key, "invalid type: expected a boolean"));
  return v->get<bool>();
}

// Resource ids and other counters: a non-negative integer.
inline std::expected<std::uint64_t, std::string> id(const nlohmann::json& a, std::string_view cmd,
                                                    std::string_view key) {
  auto* v = find(a, key);
  if (!v) return std::unexpected(invalid(cmd, key, "command " + std::string(cmd) + " missing required key " + std::string(key)));
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0))
    return std::unexpected(invalid(cmd, key, "invalid type: expected a non-negative integer"));
  return v->get<std::uint64_t>();
}

inline const nlohmann::json& object_or_empty(const nlohmann::json& a, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::object();
  auto* v = find(a, key);
  return v && v->is_object() ? *v : empty;
}

}  // namespace shell::plugins::args
