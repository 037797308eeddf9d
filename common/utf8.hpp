#pragma once
// UTF-8 helpers.
#include <string>
#include <string_view>
#include <vector>

namespace common::utf8 {

// Removes Unicode white space (the White_Space property) from both ends.
// Bytes that are not valid UTF-8 are not white space.
std::string_view trim(std::string_view text);

// The pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Valid UTF-8 unchanged; each invalid sequence becomes U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace common::utf8
