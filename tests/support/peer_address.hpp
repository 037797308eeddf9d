#pragma once
// One more address on the lab's peer host for the length of a test: a second
// LAN device, for tests of what one address may hold. Each test takes a host
// number of its own (tests of one lab run side by side).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

class PeerAddress {
 public:
  explicit PeerAddress(int host_number) {
    const std::string self = std::getenv("NETLAB_SELF_IP");
    const std::string iface = std::getenv("NETLAB_IFACE");
    address = self.substr(0, self.rfind('.') + 1) + std::to_string(host_number);
    // The peer's end of the veth pair: the same name with "-t" for "-d".
    command_ = "ip netns exec " + std::string(std::getenv("NETLAB_PEER_NS")) + " ip addr {} " + address + "/24 dev " +
               iface.substr(0, iface.size() - 2) + "-t";
    EXPECT_EQ(std::system(with("add").c_str()), 0) << with("add");
  }
  ~PeerAddress() { (void)std::system(with("del").c_str()); }
  PeerAddress(const PeerAddress&) = delete;
  PeerAddress& operator=(const PeerAddress&) = delete;

  // A command line for the peer host whose connections come from this address
  // (the hostile peer's SOURCE_IP).
  std::vector<std::string> from(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"env", "SOURCE_IP=" + address});
    return argv;
  }

  std::string address;

 private:
  std::string with(const char* verb) const {
    auto c = command_;
    c.replace(c.find("{}"), 2, verb);
    return c;
  }
  std::string command_;
};

}  // namespace test_support
