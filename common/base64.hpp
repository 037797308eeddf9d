#pragma once
// Base64 (RFC 4648): the standard alphabet with padding, for byte contents
// crossing the page bridge and for Basic credentials; the URL alphabet without
// padding, for payloads carried in a page address.
#include <expected>
#include <string>
#include <string_view>

namespace common::base64 {

std::string encode(std::string_view bytes);
std::string encode_url(std::string_view bytes);
// Standard alphabet with padding; rejects other characters, a length that is
// not a multiple of 4 and misplaced padding.
std::expected<std::string, std::string> decode(std::string_view text);

}  // namespace common::base64
