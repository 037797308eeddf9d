// Content bounds (scan, latch, combination), NAL splitting, the pointer's
// phone mapping and the wheel accumulator.
#include "receiver/media/content_bounds.hpp"
#include "receiver/media/internal.hpp"
#include "receiver/media/surface.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace receiver::media {
namespace {

using B = VideoContentBounds;

// A black BGRA picture with one lit rectangle.
struct Picture {
  int w, h;
  std::vector<std::uint8_t> px;
  Picture(int w_, int h_) : w(w_), h(h_), px(std::size_t(w_) * h_ * 4, 0) {}
  void light(int x0, int y0, int x1, int y1, std::uint8_t v = 200) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) px[(std::size_t(y) * w + x) * 4 + 1] = v;
  }
  std::optional<B> detect() const { return detect_video_content_bounds(w, h, w * 4, px.data(), px.size()); }
  // The same picture stored bottom-up.
  std::optional<B> detect_flipped() const {
    std::vector<std::uint8_t> f(px.size());
    for (int y = 0; y < h; ++y)
      std::copy_n(px.begin() + std::ptrdiff_t(y) * w * 4, w * 4, f.begin() + std::ptrdiff_t(h - 1 - y) * w * 4);
    return detect_video_content_bounds(w, h, -w * 4, f.data(), f.size());
  }
};

TEST(ContentBounds, DetectsTheLitArea) {
  struct Case {
    const char* name;
    int w, h;
    int x0, y0, x1, y1;  // lit rectangle (none when x1 == 0)
    std::optional<B> want;
  };
  const Case cases[] = {
      {"fully lit 1920x1080", 1920, 1080, 0, 0, 1920, 1080, B{1920, 1080, 0, 0, 1920, 1080}},
      {"all black", 1280, 720, 0, 0, 0, 0, std::nullopt},
      // Portrait phone with bars above and below: rows sampled every 6, two steps of margin.
      {"1080x2400 with black bars", 1080, 2400, 0, 120, 1080, 2280, B{1080, 2400, 0, 108, 1080, 2179}},
      // Landscape picture in a portrait canvas (rows sampled every 5).
      {"landscape in 1080x1920", 1080, 1920, 0, 656, 1080, 1264, B{1080, 1920, 0, 650, 1080, 621}},
      // Two sampled rows never reach the column threshold of 3.
      {"strip two sampled rows high", 1920, 1080, 0, 300, 1920, 306, std::nullopt},
  };
  for (const auto& c : cases) {
    Picture p(c.w, c.h);
    if (c.x1) p.light(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(p.detect(), c.want) << c.name << ": " << debug_text(p.detect());
    EXPECT_EQ(p.detect_flipped(), p.detect()) << c.name << " stored bottom-up";
  }
}

TEST(ContentBounds, RejectsBadPictures) {
  std::vector<std::uint8_t> px(64 * 64 * 4, 255);
  EXPECT_FALSE(detect_video_content_bounds(0, 64, 256, px.data(), px.size()));
  EXPECT_FALSE(detect_video_content_bounds(64, -1, 256, px.data(), px.size()));
  EXPECT_FALSE(detect_video_content_bounds(64, 64, 0, px.data(), px.size()));
  EXPECT_FALSE(detect_video_content_bounds(64, 64, 256, px.data(), px.size() - 1));  // short buffer
  EXPECT_TRUE(detect_video_content_bounds(64, 64, 256, px.data(), px.size()));
  // Only the alpha byte set: dark.
  std::vector<std::uint8_t> alpha(64 * 64 * 4, 0);
  for (std::size_t i = 3; i < alpha.size(); i += 4) alpha[i] = 255;
  EXPECT_FALSE(detect_video_content_bounds(64, 64, 256, alpha.data(), alpha.size()));
}

TEST(ContentBounds, LatchSmoothsScans) {
  const B full{1080, 2400, 0, 0, 1080, 2400};
  const B inner{1080, 2400, 0, 120, 1080, 2160};
  const B other{1080, 2400, 0, 100, 1080, 2200};
  const B land{1080, 2400, 0, 900, 1080, 600};
  const B newsize{1920, 1080, 0, 0, 1920, 1080};
  struct Step {
    std::optional<B> seen;
    std::optional<B> adopted;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> runs = {
      {"first taken, growth at once", {{inner, inner}, {full, full}, {std::nullopt, full}}},
      {"shrink on the second equal look", {{full, full}, {inner, full}, {inner, inner}}},
      {"alternating shrinks never adopted", {{full, full}, {inner, full}, {other, full}, {inner, full}, {other, full}}},
      {"new frame size at once", {{full, full}, {newsize, newsize}}},
      {"turn on the second look", {{full, full}, {land, full}, {land, land}}},
      {"old orientation between restarts the turn", {{full, full}, {land, full}, {full, full}, {land, full}, {land, land}}},
  };
  for (const auto& [name, steps] : runs) {
    BoundsLatch latch;
    int i = 0;
    for (const auto& s : steps) EXPECT_EQ(latch.observe(s.seen), s.adopted) << name << " step " << i++;
  }
}

TEST(ContentBounds, CombinesScanAndReport) {
  const B portrait1920{1080, 1920, 0, 0, 1080, 1920};
  const B scan_land{1080, 1920, 0, 650, 1080, 620};
  struct Case {
    const char* name;
    BoundsSources s;
    std::optional<B> want;
  };
  const Case cases[] = {
      {"stale portrait report, landscape scan: turned fit", {true, scan_land, portrait1920, 1080, 1920},
       B{1080, 1920, 0, 656, 1080, 608}},
      {"same orientation: the report's rectangle", {true, B{1080, 1920, 0, 10, 1080, 1900}, portrait1920, 1080, 1920},
       portrait1920},
      {"report for another size: the scan", {true, scan_land, B{720, 1600, 0, 0, 720, 1600}, 1080, 1920}, scan_land},
      {"no probe, turned phone: turned fit of the frame", {false, std::nullopt, portrait1920, 1920, 1080},
       B{1920, 1080, 0, 0, 1920, 1080}},
      {"no probe, matching report", {false, std::nullopt, portrait1920, 1080, 1920}, portrait1920},
      {"no probe, report matches neither way", {false, std::nullopt, portrait1920, 720, 1280}, std::nullopt},
      {"no probe, no report", {false, std::nullopt, std::nullopt, 1080, 1920}, std::nullopt},
      {"probe without a scan yet, no frame size", {true, std::nullopt, portrait1920, 0, 0}, std::nullopt},
      {"zero-height report keeps its rectangle", {false, std::nullopt, B{1920, 1080, 1, 2, 3, 0}, 1080, 1920},
       B{1080, 1920, 1, 2, 3, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_content_bounds(c.s), c.want) << c.name;
}

TEST(ContentBounds, DebugTextAndCommandRecord) {
  const B b{1080, 2400, 0, 120, 1080, 2160};
  EXPECT_EQ(debug_text(std::optional<B>(b)),
            "Some(VideoContentBounds { frame_width: 1080, frame_height: 2400, content_x: 0, content_y: 120, "
            "content_width: 1080, content_height: 2160 })");
  EXPECT_EQ(debug_text(std::optional<B>()), "None");
  EXPECT_EQ(video_size_json(b).dump(),
            R"({"frameWidth":1080,"frameHeight":2400,"contentX":0,"contentY":120,"contentWidth":1080,"contentHeight":2160})");
  EXPECT_TRUE(video_size_json(std::nullopt).is_null());
}

TEST(NalUnits, SplitsAnnexB) {
  using V = std::vector<std::uint8_t>;
  auto split = [](const V& v) {
    std::vector<V> out;
    for (auto u : macos::split_nal_units(v)) out.emplace_back(u.begin(), u.end());
    return out;
  };
  EXPECT_TRUE(split({}).empty());
  EXPECT_TRUE(split({0, 0}).empty());
  EXPECT_TRUE(split({0x65, 1, 2, 3}).empty());  // no start code
  const std::vector<V> want = {{0x67, 1, 2}, {0x68, 3}, {0x65, 4, 5}};
  EXPECT_EQ(split({0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 4, 5}), want);
  EXPECT_EQ(split({9, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 0, 0}), want);
  EXPECT_EQ(split({0, 0, 1, 0, 0, 0, 1, 0x41}), (std::vector<V>{{0x41}}));  // empty unit dropped
}

TEST(Pointer, MapsToThePhonePicture) {
  const host::OverlayRect surface{0, 0, 1000, 1000};
  struct Case {
    double px, py, x, y;
    bool inside;
  };
  const Case cases[] = {{250, 0, 0, 0, true}, {750, 500, 1, 0.5, false}, {100, 500, 0, 0.5, false},
                        {500, 999, 0.5, 0.999, true}};
  for (const auto& c : cases) {
    const auto p = map_to_phone(surface, c.px, c.py, 1000, 2000);
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.px << "," << c.py;
    EXPECT_DOUBLE_EQ(p.y, c.y) << c.px << "," << c.py;
    EXPECT_EQ(p.inside, c.inside) << c.px << "," << c.py;
  }
  EXPECT_FALSE(map_to_phone(surface, 10, 10, 0, 100).inside);
}

TEST(Pointer, WheelStepsAndPause) {
  (void)take_scroll_deltas();  // start clean
  std::this_thread::sleep_for(std::chrono::milliseconds(850));
  add_scroll(0, 2.5 * 10);  // a classic wheel, deltaY 2.5
  EXPECT_EQ(take_scroll_deltas(), (std::pair<std::int32_t, std::int32_t>{-240, 0}));
  add_scroll(0, 30);
  EXPECT_EQ(take_scroll_deltas(), (std::pair<std::int32_t, std::int32_t>{0, 0}));  // within 800 ms: discarded
  std::this_thread::sleep_for(std::chrono::milliseconds(850));
  for (int i = 0; i < 7; ++i) add_scroll(1, 5);  // precise deltas adding up to 35
  EXPECT_EQ(take_scroll_deltas(), (std::pair<std::int32_t, std::int32_t>{-360, 0}));
  // Without an overlay there is no sample: the all-zero record.
  EXPECT_EQ(receiver_pointer_state_json().dump(),
            R"({"x":0,"y":0,"leftDown":false,"leftPressed":false,"leftReleased":false,"rightPressed":false,)"
            R"("middlePressed":false,"surfacePressed":false,"surfaceReleased":false,"insidePhone":false,)"
            R"("phoneX":0.0,"phoneY":0.0,"globalX":0.0,"globalY":0.0,"wheelDelta":0,"wheelDx":0})");
}

}  // namespace
}  // namespace receiver::media
