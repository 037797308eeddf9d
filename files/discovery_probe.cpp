#include "files/discovery_probe.hpp"

#include <nlohmann/json.hpp>

namespace files {

bool is_discovery_probe(std::string_view datagram) {
  // Invalid UTF-8 is replaced character by character, which never merges
  // with the ASCII around it, so the raw bytes answer the same question.
  return datagram.find("\"type\":1") != std::string_view::npos ||
         datagram.find("\"type\": 1") != std::string_view::npos;
}

std::string build_discovery_reply(ServerKind kind, const std::string& name, const std::string& platform,
                                  std::uint16_t port) {
  // nlohmann::json keeps object keys in byte order: exactly the wire order.
  nlohmann::json data = {{"device_type", "pc"}, {"name", name}, {"platform", platform}};
  if (kind == ServerKind::Share) {
    data["id"] = "pc-" + std::to_string(port);
    data["service_role"] = "share";
  } else {
    data["id"] = "pc-file-transfer-" + std::to_string(port);
    data["service_role"] = "file_transfer";
    data["webdav_port"] = port;
  }
  nlohmann::json reply = {{"data", std::move(data)}, {"type", 1}};
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace files
