// The band-by-band scaler: what a grab feeds it in bands must come out as
// the picture fed whole would, and a band boundary must not split a box.
#include "platform/screen_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace sc = platform::screen_capture;

// Every channel of every pixel differs from its neighbours', so a row or
// column summed into the wrong box shows.
sc::RgbaImage noise(std::uint32_t w, std::uint32_t h) {
  sc::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  std::uint32_t state = 12345;
  for (auto& b : img.pixels) {
    state = state * 1103515245u + 12345u;
    b = std::uint8_t(state >> 23);
  }
  return img;
}

sc::RgbaImage scaled(const sc::RgbaImage& in, sc::Size out, std::uint32_t band) {
  sc::BoxScaler scaler(in.width, in.height, out);
  for (std::uint32_t top = 0; top < in.height; top += band)
    scaler.add_rows(in.pixels.data() + std::size_t(top) * in.width * 4, std::min(band, in.height - top));
  return scaler.take();
}

TEST(BoxScaler, BandsGiveWhatThePictureFedWholeGives) {
  struct Case {
    std::uint32_t w, h;
    sc::Size out;
  };
  const Case cases[] = {
      {1100, 720, sc::fit_inside(1100, 720, 320)},  // a screen to a thumbnail
      {301, 97, {50, 17}},                          // boxes of uneven sizes
      {7, 5, {7, 5}},                               // its own size
      {3, 2, {320, 213}},                           // enlarged: rows repeat
      {1, 1000, {1, 320}},
      {640, 1, {320, 1}},
  };
  for (const auto& c : cases) {
    const auto in = noise(c.w, c.h);
    const auto whole = scaled(in, c.out, c.h);
    ASSERT_EQ(whole.width, c.out.width);
    ASSERT_EQ(whole.height, c.out.height);
    ASSERT_EQ(whole.pixels.size(), std::size_t(c.out.width) * c.out.height * 4);
    for (std::uint32_t band : {1u, 2u, 7u, 59u})
      EXPECT_TRUE(scaled(in, c.out, band).pixels == whole.pixels) << c.w << "x" << c.h << " in bands of " << band;
  }
}

TEST(BoxScaler, EachPixelIsTheMeanOfItsBox) {
  // 4 x 2 to 2 x 1: each output pixel averages a 2 x 2 box (rounded).
  sc::RgbaImage in{4, 2, {0, 10, 100, 255, 2, 20, 100, 255, 50, 0, 0, 255, 60, 0, 0, 255,  //
                          4, 30, 101, 255, 6, 40, 101, 255, 70, 0, 0, 255, 80, 1, 0, 255}};
  EXPECT_EQ(scaled(in, {2, 1}, 1).pixels,
            (std::vector<std::uint8_t>{3, 25, 101, 255, 65, 0, 0, 255}));
  // 2 x 1 to 4 x 2: nearest pixel, each source pixel a 2 x 2 block.
  sc::RgbaImage two{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(scaled(two, {4, 2}, 1).pixels,
            (std::vector<std::uint8_t>{1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8,  //
                                       1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8}));
}

TEST(BoxScaler, FitInsideKeepsTheAspectRatio) {
  struct Case {
    std::uint32_t w, h, side, want_w, want_h;
  };
  for (auto c : {Case{1920, 1080, 320, 320, 180}, Case{1080, 1920, 320, 180, 320}, Case{100, 50, 320, 320, 160},
                 Case{1, 1000, 320, 1, 320}, Case{5000, 2, 320, 320, 1}, Case{0, 10, 320, 0, 10}}) {
    const auto s = sc::fit_inside(c.w, c.h, c.side);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
  }
}

}  // namespace
