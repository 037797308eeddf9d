// The request head of the media server's HTTP API.
#include "sidecars/media_server/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = media_server::wire::parse_http_head(in);
  if (t) {
    if (t->query.size() > 64) __builtin_trap();
    (void)t->get("secret");
    (void)t->get("app");
  }
  return 0;
}
