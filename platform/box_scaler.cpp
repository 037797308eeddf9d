#include "platform/screen_capture.hpp"

#include <algorithm>
#include <cmath>

namespace platform::screen_capture {
namespace {

// The source rows (or columns) [first, last) that output row (column) `o`
// of `out_n` covers; one when enlarging.
std::pair<std::uint32_t, std::uint32_t> span(std::uint32_t o, std::uint32_t out_n, std::uint32_t in_n) {
  std::uint64_t a = std::uint64_t(o) * in_n / out_n, b = std::uint64_t(o + 1) * in_n / out_n;
  if (b <= a) b = a + 1;
  return {std::uint32_t(a), std::uint32_t(std::min<std::uint64_t>(b, in_n))};
}

}  // namespace

Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t side) {
  if (width == 0 || height == 0) return {width, height};
  const double s = std::min(double(side) / width, double(side) / height);
  return {std::max<std::uint32_t>(1, std::uint32_t(std::lround(width * s))),
          std::max<std::uint32_t>(1, std::uint32_t(std::lround(height * s)))};
}

BoxScaler::BoxScaler(std::uint32_t in_width, std::uint32_t in_height, Size out)
    : in_w_(in_width),
      in_h_(in_height),
      sums_(std::size_t(out.width) * 4),
      out_{out.width, out.height, std::vector<std::uint8_t>(std::size_t(out.width) * out.height * 4)} {}

void BoxScaler::add_rows(const std::uint8_t* rgba, std::uint32_t rows) {
  const std::uint32_t w = out_.width, h = out_.height;
  if (w == 0 || in_w_ == 0) return;
  for (std::uint32_t r = 0; r < rows && next_in_ < in_h_; ++r, ++next_in_) {
    const std::uint8_t* row = rgba + std::size_t(r) * in_w_ * 4;
    // When enlarging, one source row makes several output rows in turn.
    while (next_out_ < h) {
      const auto [y0, y1] = span(next_out_, h, in_h_);
      if (next_in_ < y0) break;
      for (std::uint32_t ox = 0; ox < w; ++ox) {
        const auto [x0, x1] = span(ox, w, in_w_);
        std::uint64_t* sum = &sums_[std::size_t(ox) * 4];
        for (const std::uint8_t* px = row + std::size_t(x0) * 4; px < row + std::size_t(x1) * 4; px += 4)
          for (int c = 0; c < 4; ++c) sum[c] += px[c];
      }
      if (next_in_ + 1 < y1) break;
      std::uint8_t* out = out_.pixels.data() + std::size_t(next_out_) * w * 4;
      for (std::uint32_t ox = 0; ox < w; ++ox) {
        const auto [x0, x1] = span(ox, w, in_w_);
        const std::uint64_t n = std::uint64_t(y1 - y0) * (x1 - x0);
        for (int c = 0; c < 4; ++c) {
          auto& sum = sums_[std::size_t(ox) * 4 + c];
          out[std::size_t(ox) * 4 + c] = std::uint8_t((sum + n / 2) / n);
          sum = 0;
        }
      }
      ++next_out_;
    }
  }
}

}  // namespace platform::screen_capture
