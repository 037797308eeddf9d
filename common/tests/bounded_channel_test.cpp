#include "common/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(BoundedChannel, FullDropsTheNewestAndOrderHolds) {
  auto [tx, rx] = common::make_bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3).error(), common::SendError::Full);
  EXPECT_EQ(*rx.recv_timeout(10ms), 1);
  EXPECT_TRUE(tx.try_send(4));
  EXPECT_EQ(*rx.recv_timeout(10ms), 2);
  EXPECT_EQ(*rx.recv_timeout(10ms), 4);
  EXPECT_EQ(rx.recv_timeout(10ms).error(), common::RecvError::Timeout);
}

TEST(BoundedChannel, QueuedItemsOutliveTheLastSender) {
  auto [tx, rx] = common::make_bounded_channel<int>(4);
  auto copy = tx;
  EXPECT_TRUE(tx.try_send(1));
  tx.reset();
  EXPECT_TRUE(copy.try_send(2));
  copy.reset();
  EXPECT_EQ(*rx.recv_timeout(10ms), 1);
  EXPECT_EQ(*rx.recv_timeout(10ms), 2);
  EXPECT_EQ(rx.recv_timeout(1s).error(), common::RecvError::Disconnected);  // at once, not after 1 s
}

TEST(BoundedChannel, SendWaitsForRoomUntilTakenStoppedOrOrphaned) {
  auto ch = common::make_bounded_channel<int>(1);
  auto& tx = ch.first;
  auto& rx = ch.second;
  ASSERT_TRUE(tx.send(1));
  std::thread taker([&rx] {
    std::this_thread::sleep_for(50ms);
    (void)rx.recv_timeout(1s);
  });
  EXPECT_TRUE(tx.send(2));  // released by the taker
  taker.join();
  std::atomic<bool> stop{false};
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  EXPECT_EQ(tx.send(3, &stop).error(), common::SendError::Stopped);
  stopper.join();
  rx.reset();
  EXPECT_EQ(tx.send(4).error(), common::SendError::Disconnected);
  EXPECT_EQ(tx.try_send(5).error(), common::SendError::Disconnected);
}

}  // namespace
