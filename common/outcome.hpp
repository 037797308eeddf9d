#pragma once
// The outcome of an interface command before it is turned into a reply: a
// JSON value (null for nothing) or the error text the interface shows. The
// value is ordered JSON, so a record reaches the page in its declared field
// order; free-form maps built as plain JSON arrive in byte order.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace common {

using Outcome = std::expected<nlohmann::ordered_json, std::string>;

// The answer of an operation whose subsystem has not landed in this build yet.
inline Outcome not_available(std::string_view operation) {
  return std::unexpected(std::string(operation) + " is not available yet in this build");
}

}  // namespace common
