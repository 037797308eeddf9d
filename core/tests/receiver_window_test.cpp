// The phone window's size and place: the examples of the layout, checked on
// the arithmetic and through the commands on a window with a simple frame.
#include "core/receiver_window.hpp"
#include "core/tests/fake_host.hpp"

#include <gtest/gtest.h>

using namespace core;

namespace {

ReceiverWorkArea area(double work_w, double work_h, double mon_h = 1080, double menu = 0) {
  ReceiverWorkArea a;
  a.work_width = work_w;
  a.work_height = work_h;
  a.monitor_height = mon_h;
  a.menu_bar_height = menu;
  return a;
}

class ReceiverWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    RECEIVER_KEYS_VISIBLE = false;
    RECEIVER_LANDSCAPE = false;
    RECEIVER_VERTICAL_FULLSCREEN = false;
    RECEIVER_WINDOW_SUPPRESSED = false;
    forget_content_aspect();
    WindowSpec s;
    s.label = std::string(kReceiverWindow);
    s.width = 436;
    s.height = 980;
    ASSERT_TRUE(host.fake_windows.create(s));
    win().pos = {100, 100};
  }
  fakes::FakeWindow& win() { return *host.fake_windows.get(kReceiverWindow); }
  fakes::FakeHost host{1};
};

}  // namespace

TEST(ReceiverGeometry, TargetSizes) {
  const struct {
    ReceiverWorkArea area;
    bool vfs, landscape, keys;
    std::optional<double> aspect;
    LogicalSize want;
  } cases[] = {
      {area(1920, 1040), false, false, false, {}, {436, 980}},
      {area(1920, 1040), false, false, true, {}, {428, 980}},
      {area(1440, 900), false, true, false, {}, {1380, 679}},
      {area(1920, 400), false, false, false, {}, {207, 478}},
      {area(1920, 1040, 1080, 25), true, false, true, 0.5, {528, 1055}},
      {area(1920, 1040, 1080, 25), true, false, false, 5.0, {481, 1055}},
      {area(1920, 1040, 300, 0), true, false, false, {}, {191, 420}},
  };
  for (const auto& c : cases) {
    const auto got = receiver_target_size(c.area, c.vfs, c.landscape, c.keys, c.aspect);
    EXPECT_EQ(got, c.want) << got.width << "x" << got.height;
  }
  EXPECT_EQ(new_receiver_window_size(area(1920, 1040)), (LogicalSize{436, 980}));
  EXPECT_EQ(new_receiver_window_size(area(1920, 500)), (LogicalSize{207, 478}));
  EXPECT_EQ(clamp_i32(1e12), 2147483647);
  EXPECT_EQ(clamp_i32(-1e12), -2147483647 - 1);
}

TEST(ReceiverGeometry, WorkAreaFromTheMonitorAndTheDefault) {
  Monitor m{2.0, 0, 0, 3840, 2160, 0, 50, 3840, 2000};
  const auto a = work_area_of(m, 25);
  EXPECT_DOUBLE_EQ(a.work_width, 1920);
  EXPECT_DOUBLE_EQ(a.work_height, 1000);
  EXPECT_DOUBLE_EQ(a.monitor_height, 1080);
  EXPECT_EQ(a.work_y, 50);
  m.scale_factor = 0.1;  // raised to 0.5
  EXPECT_DOUBLE_EQ(work_area_of(m, 0).scale_factor, 0.5);
  fakes::FakeHost host{1};
  host.fake_windows.primary.reset();
  host.fake_windows.menu_bar = 30;
  const auto d = receiver_work_area(host);
  EXPECT_DOUBLE_EQ(d.work_width, 1920);
  EXPECT_DOUBLE_EQ(d.work_height, 1040);
  EXPECT_DOUBLE_EQ(d.monitor_height, 1080);
  EXPECT_DOUBLE_EQ(d.menu_bar_height, 0);  // not measured without a monitor
}

TEST_F(ReceiverWindow, OrientationKeepsTheCentre) {
  ASSERT_TRUE(apply_receiver_window_orientation(host, true, std::nullopt));
  EXPECT_TRUE(RECEIVER_LANDSCAPE);
  // 1920 points wide: P = 1844, so 1860 x 898.
  const double p = 1844;
  EXPECT_EQ(win().inner_w, std::llround(p + 16));
  EXPECT_EQ(win().inner_h, 898);
  // Centre kept with halves truncated toward zero.
  EXPECT_EQ(win().pos.x, 100 + static_cast<std::int32_t>((436 - win().inner_w) / 2));
  EXPECT_EQ(win().pos.y, 100 + static_cast<std::int32_t>((980 - win().inner_h) / 2));
}

TEST_F(ReceiverWindow, AspectIsRememberedOnlyWhenUsable) {
  remember_content_aspect(0.5);
  for (std::optional<double> bad : {std::optional(-1.0), std::optional(0.0), std::optional<double>()}) {
    ASSERT_TRUE(apply_receiver_window_orientation(host, false, bad));
    EXPECT_EQ(remembered_content_aspect(), 0.5);
  }
  ASSERT_TRUE(apply_receiver_vertical_fullscreen(host, true, 0.6));
  EXPECT_EQ(remembered_content_aspect(), 0.6);
  // Monitor 1080 high, no menu bar: 648 x 1080, centred on the monitor, at its top.
  EXPECT_EQ(win().inner_w, 648);
  EXPECT_EQ(win().inner_h, 1080);
  EXPECT_EQ(win().pos.x, (1920 - 648) / 2);
  EXPECT_EQ(win().pos.y, 0);
}

TEST_F(ReceiverWindow, ChromeGrowsAtTheBottomAndIsRecordedInVerticalFullscreen) {
  RECEIVER_KEYS_VISIBLE = true;
  ASSERT_TRUE(apply_receiver_window_chrome(host, false));
  EXPECT_EQ(win().inner_h, 963);
  EXPECT_EQ(win().inner_w, 436);
  EXPECT_EQ(win().pos.x, 100);
  EXPECT_EQ(win().pos.y, 100);
  const auto before = win().requests.size();
  ASSERT_TRUE(apply_receiver_window_chrome(host, false));  // same value: nothing
  EXPECT_EQ(win().requests.size(), before);

  RECEIVER_VERTICAL_FULLSCREEN = true;
  ASSERT_TRUE(apply_receiver_window_chrome(host, true));
  EXPECT_TRUE(RECEIVER_KEYS_VISIBLE);
  EXPECT_EQ(win().inner_h, 963);  // recorded only
  ASSERT_TRUE(apply_receiver_vertical_fullscreen(host, false, std::nullopt));
  EXPECT_EQ(win().inner_w, 428);  // portrait with the key strip
  EXPECT_EQ(win().inner_h, 980);
}

TEST_F(ReceiverWindow, NativeFullscreenIgnoresLayoutRequests) {
  win().fullscreen = true;
  ASSERT_TRUE(apply_receiver_window_orientation(host, true, 0.7));
  ASSERT_TRUE(apply_receiver_window_chrome(host, true));
  ASSERT_TRUE(apply_receiver_vertical_fullscreen(host, true, std::nullopt));
  EXPECT_FALSE(RECEIVER_LANDSCAPE);
  EXPECT_FALSE(RECEIVER_KEYS_VISIBLE);
  EXPECT_FALSE(RECEIVER_VERTICAL_FULLSCREEN);
  EXPECT_FALSE(remembered_content_aspect());
  auto state = get_receiver_window_state(host);
  EXPECT_EQ(state.value().dump(), R"({"fullscreen":true,"verticalFullscreen":false})");
}

TEST_F(ReceiverWindow, StateOfAHiddenWindowAndTheOtherCommands) {
  win().visible = false;
  EXPECT_TRUE(get_receiver_window_state(host));
  EXPECT_TRUE(apply_receiver_window_always_on_top(host, true));
  EXPECT_TRUE(win().on_top);
  EXPECT_TRUE(set_receiver_fullscreen(host, true));
  EXPECT_TRUE(win().fullscreen);
  EXPECT_FALSE(RECEIVER_VERTICAL_FULLSCREEN);
}

TEST_F(ReceiverWindow, MissingWindowAndFailedReads) {
  host.fake_windows.fail_outer_size = true;
  EXPECT_EQ(apply_receiver_window_orientation(host, true, std::nullopt).error(), "outer size unavailable");
  EXPECT_TRUE(RECEIVER_LANDSCAPE);  // set before the placement failed
  host.fake_windows.windows.clear();
  const std::string missing = "phone receiver window is not available";
  EXPECT_EQ(apply_receiver_window_orientation(host, true, {}).error(), missing);
  EXPECT_EQ(apply_receiver_vertical_fullscreen(host, true, {}).error(), missing);
  EXPECT_EQ(apply_receiver_window_chrome(host, true).error(), missing);
  EXPECT_EQ(apply_receiver_window_always_on_top(host, true).error(), missing);
  EXPECT_EQ(set_receiver_fullscreen(host, true).error(), missing);
  EXPECT_EQ(get_receiver_window_state(host).error(), missing);
  EXPECT_TRUE(apply_receiver_window_shape(host, 12));
}
