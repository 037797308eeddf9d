#pragma once
// The Host rule of our HTTP servers on the LAN: a page whose own name was
// made to point at this machine (DNS rebinding) sends that name as Host, so
// only IP literals, localhost and this machine's own names are served.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

struct Authority {
  std::string host;  // lower case, no brackets, no final dot
  std::optional<std::uint16_t> port;
  bool ip_literal = false;
};
// "host", "host:port", "[v6]:port"; nullopt when it is none of these.
std::optional<Authority> parse_authority(std::string_view text);

// The names this machine answers to beside IP literals and localhost.
class HostNames {
 public:
  HostNames() = default;
  explicit HostNames(const std::vector<std::string>& names);
  // A Host value naming an IP literal, localhost or one of the names.
  bool accepts(std::string_view host_header) const;
  bool is_own_name(std::string_view lower_host) const;

 private:
  std::vector<std::string> names_;  // lower case, no final dot
};

// Names this process publishes now beside the ones a HostNames was given
// (mDNS host names, which a conflict on the network can change); every
// HostNames accepts them too. nullptr: none.
void set_published_names(std::function<std::vector<std::string>()> source);

// `published` (the names announced over mDNS) with the system's host name,
// alone and with ".local".
std::vector<std::string> own_host_names(const std::vector<std::string>& published);

}  // namespace common
