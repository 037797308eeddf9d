// The relay on every address, with LAN hosts on the lab's peer host: one
// address holds a bounded number of members, all LAN hosts together a bounded
// number of rooms, and neither refuses this machine's own connections (the
// interface's pages).
#include "discovery/signaling.hpp"
#include "tests/support/peer_address.hpp"
#include "tests/support/peer_process.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

namespace asio = boost::asio;
using test_support::PeerProcess;

namespace {

std::vector<std::string> hostile(std::vector<std::string> args) {
  args.insert(args.begin(), {"python3", std::string(std::getenv("QV_SOURCE_DIR")) + "/tests/support/hostile_peer.py"});
  return args;
}

nlohmann::json result(PeerProcess& p) {
  auto line = p.line(std::chrono::seconds(60));
  return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

}  // namespace

TEST(RelayOnTheLan, OneHostCannotTakeTheRoomsOfOthersNorOfThePage) {
  if (!std::getenv("NETLAB_PEER_NS")) GTEST_SKIP() << "runs inside the lab";
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  signaling::RelayLimits limits;
  limits.max_rooms = 8;
  limits.max_members_per_address = 4;
  auto port = signaling::start_relay(io.get_executor(), "0.0.0.0", 0, limits);
  ASSERT_TRUE(port) << port.error();
  const std::string self = std::getenv("NETLAB_SELF_IP");
  const std::string p = std::to_string(*port);

  // One address: its four, no more.
  PeerProcess first(hostile({"ws-rooms", self, p, "20"}));
  auto a = result(first);
  EXPECT_EQ(a["held"], 4) << a;
  EXPECT_EQ(a["refused"], 16) << a;
  // A second address takes the other four LAN rooms; a third finds them taken.
  test_support::PeerAddress second_host(4), third_host(5);
  PeerProcess second(second_host.from(hostile({"ws-rooms", self, p, "4"})));
  auto b = result(second);
  EXPECT_EQ(b["held"], 4) << b;
  PeerProcess third(third_host.from(hostile({"ws-rooms", self, p, "1"})));
  auto c = result(third);
  EXPECT_EQ(c["held"], 0) << c;
  // This machine, on loopback and on its LAN address, still gets rooms of its own.
  for (const std::string& to : {std::string("127.0.0.1"), self}) {
    PeerProcess page(hostile({"ws-rooms", to, p, "3"}), false);
    auto d = result(page);
    EXPECT_EQ(d["held"], 3) << to << ": " << d;
  }
  // The page's rooms go with its connections; the LAN's eight stay.
  for (int i = 0; i < 500 && signaling::testing::room_count() != 8; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(signaling::testing::room_count(), 8u);

  signaling::testing::break_listener();
  guard.reset();
  io.stop();
  worker.join();
}
