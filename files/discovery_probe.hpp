#pragma once
// The discovery probe and its reply, apart from the responder's sockets.
#include <cstdint>
#include <string>
#include <string_view>

namespace files {

enum class ServerKind { Share, FileTransfer };

// Looks only for the two spellings; the datagram need not be JSON.
bool is_discovery_probe(std::string_view datagram);

// The compact reply with keys in byte order. `port` is the responder's own
// UDP port for the share, the WebDAV port for the file-transfer server.
std::string build_discovery_reply(ServerKind kind, const std::string& name, const std::string& platform,
                                  std::uint16_t port);

}  // namespace files
