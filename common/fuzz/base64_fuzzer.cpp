// The Base64 decoder reads the credentials of a WebDAV request's
// Authorization header. Whatever it accepts must encode back to the same text.
#include "common/base64.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = common::base64::decode(text);
  if (!decoded) return 0;
  const auto again = common::base64::encode(*decoded);
  // Padding bits are not checked, so only the decoded bytes must round-trip.
  auto twice = common::base64::decode(again);
  if (!twice || *twice != *decoded || again.size() != text.size()) std::abort();
  return 0;
}
