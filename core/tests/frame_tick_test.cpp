#include "core/frame_tick.hpp"
#include "core/tests/fake_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace core;
using namespace std::chrono_literals;

TEST(FrameTick, Intervals) {
  EXPECT_EQ(frame_tick_interval_ms(0), 1000u);
  EXPECT_EQ(frame_tick_interval_ms(1), 1000u);
  EXPECT_EQ(frame_tick_interval_ms(30), 33u);
  EXPECT_EQ(frame_tick_interval_ms(60), 16u);
  EXPECT_EQ(frame_tick_interval_ms(600), 1u);
  EXPECT_EQ(frame_tick_interval_ms(1000), 1u);
  EXPECT_EQ(frame_tick_interval_ms(5000), 0u);
}

TEST(FrameTick, LinesFirstTickRateAndStop) {
  fakes::FakeHost host{2};
  auto& state = host.state<FrameTickState>();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start_frame_tick(host, state, 60));
  // The first tick comes at the start, not a period later (how soon only
  // says how busy the machine is).
  const auto started = std::chrono::steady_clock::now();
  while (host.count("frame-tick") == 0 && std::chrono::steady_clock::now() - started < 5s)
    std::this_thread::sleep_for(1ms);
  EXPECT_GE(host.count("frame-tick"), 1u);
  std::this_thread::sleep_for(1000ms - std::min<std::chrono::steady_clock::duration>(
                                          std::chrono::steady_clock::now() - started, 1000ms));
  const auto ticks = host.count("frame-tick");
  ASSERT_TRUE(stop_frame_tick(state));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[Backend] Started frame tick at 60 FPS (16ms)\n[Backend] Stopped frame tick\n");
  // 16 ms ticks: about 62 a second, never more; a loaded machine delivers
  // fewer, a wrong period (100 ms, say) far fewer.
  EXPECT_GE(ticks, 20u);
  EXPECT_LE(ticks, 66u);
  std::this_thread::sleep_for(40ms);
  const auto after_stop = host.count("frame-tick");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.count("frame-tick"), after_stop);
  for (const auto& e : host.events()) EXPECT_TRUE(e.payload.is_null());
}

TEST(FrameTick, SecondStartLeavesOneLoopAtTheNewRate) {
  fakes::FakeHost host{2};
  auto& state = host.state<FrameTickState>();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start_frame_tick(host, state, 100));
  ASSERT_TRUE(start_frame_tick(host, state, 10));
  std::this_thread::sleep_for(50ms);  // the old loop ends at its next tick
  host.clear_events();
  std::this_thread::sleep_for(1000ms);
  const auto ticks = host.count("frame-tick");
  ASSERT_TRUE(stop_frame_tick(state));
  ::testing::internal::GetCapturedStdout();
  EXPECT_GE(ticks, 8u);
  EXPECT_LE(ticks, 12u);
}

TEST(FrameTick, StopWhenIdleAndZeroFps) {
  fakes::FakeHost host{1};
  auto& state = host.state<FrameTickState>();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(stop_frame_tick(state));
  ASSERT_TRUE(start_frame_tick(host, state, 0));
  ASSERT_TRUE(start_frame_tick(host, state, 5000));  // 0 ms: raised to 1 ms
  ASSERT_TRUE(stop_frame_tick(state));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Backend] Stopped frame tick\n[Backend] Started frame tick at 0 FPS (1000ms)\n"
            "[Backend] Started frame tick at 5000 FPS (0ms)\n[Backend] Stopped frame tick\n");
}
