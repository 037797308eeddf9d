#include "common/udp_guard.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace common::udp {
namespace {

using namespace std::chrono_literals;

const std::vector<InterfaceNet> kNets = {
    {1, {127, 0, 0, 1}, 8},
    {2, {192, 168, 1, 20}, 24},
    {3, {10, 8, 0, 5}, 16},
};

TEST(UdpGuard, OnlyThisHostAndTheReceivingInterfacesSubnets) {
  struct Case {
    Ipv4 from;
    int index;
    bool local;
  };
  const Case cases[] = {
      {{127, 0, 0, 1}, 1, true},      // loopback
      {{127, 9, 9, 9}, 2, true},      // loopback, whatever the interface says
      {{192, 168, 1, 20}, 1, true},   // our own address, reaching us over lo
      {{10, 8, 0, 5}, 2, true},       // our own address on another interface
      {{192, 168, 1, 7}, 2, true},    // on the subnet of the receiving interface
      {{192, 168, 1, 255}, 2, true},
      {{192, 168, 1, 7}, 3, false},   // that subnet, but it came in elsewhere
      {{192, 168, 2, 7}, 2, false},   // next subnet
      {{10, 8, 200, 1}, 3, true},     // a /16
      {{10, 9, 0, 1}, 3, false},
      {{8, 8, 8, 8}, 2, false},       // forged, far away
      {{0, 0, 0, 0}, 2, false},
      {{192, 168, 1, 7}, 0, false},   // interface unknown
  };
  for (const auto& c : cases)
    EXPECT_EQ(local_source(c.from, c.index, kNets), c.local)
        << int(c.from[0]) << "." << int(c.from[1]) << "." << int(c.from[2]) << "." << int(c.from[3]) << " on "
        << c.index;
}

TEST(UdpGuard, RateIsPerSourceWithABurst) {
  SourceGuard guard(2, 5);  // a burst of 5, then 2 a second
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const Ipv4 a{192, 168, 1, 7}, b{192, 168, 1, 8};
  int allowed = 0;
  for (int i = 0; i < 50; ++i) allowed += guard.allow(a, 2, kNets, t0);
  EXPECT_EQ(allowed, 5);
  EXPECT_TRUE(guard.allow(b, 2, kNets, t0)) << "another source has its own budget";
  EXPECT_FALSE(guard.allow(a, 2, kNets, t0 + 400ms));
  EXPECT_TRUE(guard.allow(a, 2, kNets, t0 + 500ms));  // one more after half a second
  EXPECT_FALSE(guard.allow(a, 2, kNets, t0 + 500ms));
  allowed = 0;
  for (int i = 0; i < 50; ++i) allowed += guard.allow(a, 2, kNets, t0 + 1h);
  EXPECT_EQ(allowed, 5) << "the burst refills, no further";
  EXPECT_FALSE(guard.allow({8, 8, 8, 8}, 2, kNets, t0 + 2h)) << "an off-subnet source never gets a reply";
}

// Forged from many on-link sources, each within its own budget: the total
// budget bounds the replies; this host's own queries are not counted in it.
TEST(UdpGuard, ManySourcesShareATotalBudget) {
  SourceGuard guard(5, 20, 20, 40);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  int allowed = 0;
  for (int s = 101; s <= 120; ++s)
    for (int i = 0; i < 20; ++i) allowed += guard.allow({192, 168, 1, std::uint8_t(s)}, 2, kNets, t0);
  EXPECT_EQ(allowed, 40);
  EXPECT_TRUE(guard.allow({127, 0, 0, 1}, 1, kNets, t0)) << "this host asks outside the total";
  EXPECT_TRUE(guard.allow({192, 168, 1, 20}, 2, kNets, t0)) << "so do its own addresses";
  allowed = 0;
  for (int s = 121; s <= 140; ++s) allowed += guard.allow({192, 168, 1, std::uint8_t(s)}, 2, kNets, t0 + 1s);
  EXPECT_EQ(allowed, 20) << "then twenty a second";
}

// The receive reports the interface and cuts what does not fit.
TEST(UdpGuard, ReceiveTellsTheInterfaceAndTheCut) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&at), &len);
  ASSERT_TRUE(enable_arrival_info(rx));
  std::uint8_t buf[4];
  EXPECT_FALSE(receive(rx, buf)) << "nothing waiting";
  ASSERT_EQ(::sendto(tx, "probe!", 6, 0, reinterpret_cast<sockaddr*>(&at), sizeof at), 6);
  std::optional<Arrival> got;
  for (int i = 0; i < 100 && !got; ++i) {
    got = receive(rx, buf);
    if (!got) ::usleep(1000);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from, (Ipv4{127, 0, 0, 1}));
  EXPECT_NE(got->port, 0);
  EXPECT_EQ(got->index, 1) << "lo";
  EXPECT_EQ(got->size, 4u);
  EXPECT_TRUE(got->truncated);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "prob");
  ::close(rx);
  ::close(tx);
}

}  // namespace
}  // namespace common::udp
