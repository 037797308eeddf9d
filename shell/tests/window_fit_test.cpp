#include "shell/window_fit.hpp"

#include <gtest/gtest.h>

namespace {

using shell::FitArea;
using shell::FitFrame;
using shell::FitPoint;
using shell::FitSize;

// The application's windows on the two screens people have most: a 1080p
// desktop with a 27 px panel and a 1280x720 laptop or projector.
TEST(WindowFit, WindowsShrinkToTheRoomAndKeepTheirFrameOnScreen) {
  const FitFrame frame{1, 37, 1, 1};
  struct Case {
    const char* what;
    FitSize wanted, minimum;
    FitArea area;
    FitSize size, min;
  };
  const Case cases[] = {
      {"TV console on 1080p: unchanged", {1020, 768}, {800, 600}, {0, 27, 1920, 1053}, {1020, 768}, {800, 600}},
      {"TV console on 720p: shorter", {1020, 768}, {800, 600}, {0, 27, 1280, 693}, {1020, 655}, {800, 600}},
      {"main window on 720p: minimum lowered", {1020, 670}, {1020, 670}, {0, 27, 1280, 693}, {1020, 655}, {1020, 655}},
      {"file browser on 720p", {1200, 820}, {920, 640}, {0, 0, 1280, 720}, {1200, 682}, {920, 640}},
      {"narrow screen: width too", {1200, 820}, {920, 640}, {0, 0, 800, 600}, {798, 562}, {798, 562}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto f = shell::fit_size(c.wanted, c.minimum, c.area, frame);
    EXPECT_EQ(f.size.width, c.size.width);
    EXPECT_EQ(f.size.height, c.size.height);
    EXPECT_EQ(f.minimum.width, c.min.width);
    EXPECT_EQ(f.minimum.height, c.min.height);
    for (bool center : {true, false}) {
      const auto at = shell::fit_position({-40, -300}, f.size, c.area, frame, center);
      EXPECT_TRUE(shell::fits(at, f.size, c.area, frame)) << "center=" << center << " at " << at.x << "," << at.y;
    }
  }
}

TEST(WindowFit, PositionMovesInOnlyAsFarAsNeeded) {
  const FitArea area{0, 30, 1280, 690};
  const FitFrame frame{0, 30, 0, 0};
  // Already inside: stays.
  auto p = shell::fit_position({100, 200}, {800, 400}, area, frame, false);
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 200);
  // Title bar above the screen: down until the frame's top is on it.
  p = shell::fit_position({100, 20}, {800, 400}, area, frame, false);
  EXPECT_EQ(p.y, 60);
  // Off the right and the bottom edge.
  p = shell::fit_position({900, 600}, {800, 400}, area, frame, false);
  EXPECT_EQ(p.x, 480);
  EXPECT_EQ(p.y, 320);
  // Centred on the area, frame included.
  p = shell::fit_position({0, 0}, {800, 400}, area, frame, true);
  EXPECT_EQ(p.x, 240);
  EXPECT_EQ(p.y, 30 + (690 - 430) / 2 + 30);
}

}  // namespace
