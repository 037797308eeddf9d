#pragma once
// Standard base64 (RFC 4648, with padding): how byte contents cross the
// page bridge, which carries only JSON text.
#include <expected>
#include <string>
#include <string_view>

namespace shell::plugins::base64 {

std::string encode(std::string_view bytes);
// Rejects characters outside the alphabet and bad padding.
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace shell::plugins::base64
