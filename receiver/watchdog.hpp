#pragma once
// The network watchdog: keeps the receiver on the current Wi-Fi address. A
// change of the network counts only once two reads in a row agree on it.
#include "discovery/adapters.hpp"

#include <optional>
#include <string>
#include <vector>

namespace receiver::commands {

// "name:ip" of every connected adapter with an address, sorted, joined by ",".
std::string network_signature(const std::vector<discovery::NetworkAdapter>& adapters);
// The address of the first Wi-Fi adapter in list order, or empty.
std::string current_wifi_ip(const std::vector<discovery::NetworkAdapter>& adapters);

// The watchdog's memory between reads; logs its own waiting and settlement lines.
class NetworkWatch {
 public:
  struct Settled {
    bool first;  // nothing was committed before this one
  };
  // One read; a settlement when this signature was seen on the previous read too.
  std::optional<Settled> observe(const std::string& signature);

  const std::optional<std::string>& committed() const { return committed_; }
  const std::optional<std::string>& candidate() const { return candidate_; }

 private:
  std::optional<std::string> committed_;
  std::optional<std::string> candidate_;
};

}  // namespace receiver::commands
