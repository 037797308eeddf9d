// libFuzzer target for the UDP discovery probe reader of the two WebDAV
// servers: any datagram on 8296/8297 reaches it. Whatever the probe holds,
// the reply built with it as the name must still be one JSON object.
#include "files/discovery_probe.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string datagram(reinterpret_cast<const char*>(data), size);
  const bool probe = files::is_discovery_probe(datagram);
  if (probe != (datagram.find("\"type\":1") != std::string::npos || datagram.find("\"type\": 1") != std::string::npos))
    std::abort();
  for (auto kind : {files::ServerKind::Share, files::ServerKind::FileTransfer}) {
    const auto reply = files::build_discovery_reply(kind, datagram, "mac", std::uint16_t(size));
    auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || parsed["type"] != 1) std::abort();
  }
  return 0;
}
