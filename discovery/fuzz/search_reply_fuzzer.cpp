// libFuzzer target for the device search's reply reader: any datagram that
// reaches the search's socket during its reply window. A reply that reads
// must survive the normalisations the search applies to it.
#include "discovery/remote_device.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto reply = discovery::read_search_result(std::string_view(reinterpret_cast<const char*>(data), size));
  if (reply && reply->data) {
    const auto& d = *reply->data;
    if (d.device_type) (void)discovery::normalize_discovered_device_type(*d.device_type);
    if (d.service_role) (void)discovery::normalize_service_role(*d.service_role);
    if (d.platform) (void)discovery::normalize_platform(*d.platform);
  }
  return 0;
}
