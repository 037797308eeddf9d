// libFuzzer target for the TV capability answer reader: the body of
// GET /api/v1/p2p_capabilities from whatever answers on the LAN.
#include "discovery/device.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)discovery::infra_freq_of(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
