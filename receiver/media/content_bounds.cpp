#include "receiver/media/content_bounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace receiver::media {
namespace {

constexpr std::uint8_t kLitAbove = 28;

std::int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);  // halves away from zero
  return static_cast<std::int32_t>(std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

// The reported picture turned by a quarter and fitted, centred, into W x H.
VideoContentBounds turned_fit(std::int32_t w, std::int32_t h, const VideoContentBounds& reported) {
  const double a = 1.0 / (double(reported.content_width) / double(reported.content_height));
  const double W = w, H = h;
  double fw, fh;
  if (W / H < a) {
    fw = W;
    fh = W / a;
  } else {
    fw = a * H;
    fh = H;
  }
  return {w, h, round_i32((W - fw) / 2), round_i32((H - fh) / 2), round_i32(fw), round_i32(fh)};
}

VideoContentBounds with_frame(std::int32_t w, std::int32_t h, const VideoContentBounds& r) {
  return {w, h, r.content_x, r.content_y, r.content_width, r.content_height};
}

}  // namespace

std::optional<VideoContentBounds> detect_video_content_bounds(std::int32_t width, std::int32_t height,
                                                              std::int32_t bytes_per_row, const std::uint8_t* pixels,
                                                              std::size_t length) {
  if (width <= 0 || height <= 0 || bytes_per_row == 0 || !pixels) return std::nullopt;
  const std::size_t row = static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(bytes_per_row)));
  if (length < row * static_cast<std::size_t>(height)) return std::nullopt;
  const std::int32_t sx = std::max(width / 640, 1), sy = std::max(height / 360, 1);
  const std::int32_t rows_n = (height + sy - 1) / sy;
  auto lit = [&](std::int32_t x, std::int32_t y) {
    const std::size_t r = bytes_per_row > 0 ? std::size_t(y) : std::size_t(height - 1 - y);
    const std::size_t at = r * row + 4 * std::size_t(x);
    if (at + 2 >= length) return false;
    return pixels[at] > kLitAbove || pixels[at + 1] > kLitAbove || pixels[at + 2] > kLitAbove;
  };

  const std::int32_t col_threshold = std::max(rows_n / 40, 3);
  std::int32_t xmin = -1, xmax = -1;
  for (std::int32_t x = 0; x < width; x += sx) {
    std::int32_t n = 0;
    for (std::int32_t y = 0; y < height && n < col_threshold; y += sy) n += lit(x, y);
    if (n >= col_threshold) {
      if (xmin < 0) xmin = x;
      xmax = x;
    }
  }
  if (xmin < 0) return std::nullopt;

  const std::int32_t row_threshold = std::max(((xmax - xmin + 1) / sx) / 40, 3);
  std::int32_t ymin = -1, ymax = -1;
  for (std::int32_t y = 0; y < height; y += sy) {
    std::int32_t n = 0;
    for (std::int32_t x = xmin; x <= xmax && n < row_threshold; x += sx) n += lit(x, y);
    if (n >= row_threshold) {
      if (ymin < 0) ymin = y;
      ymax = y;
    }
  }
  if (ymin < 0) return std::nullopt;

  const std::int32_t x0 = std::max(xmin - 2 * sx, 0), y0 = std::max(ymin - 2 * sy, 0);
  const std::int32_t x1 = std::min(xmax + 2 * sx + 1, width), y1 = std::min(ymax + 2 * sy + 1, height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return VideoContentBounds{width, height, x0, y0, x1 - x0, y1 - y0};
}

std::optional<VideoContentBounds> BoundsLatch::observe(std::optional<VideoContentBounds> observed) {
  auto clear_turn = [this] {
    pending_landscape.reset();
    turn_count = 0;
  };
  auto adopt = [this](const VideoContentBounds& b) {
    current = b;
    pending.reset();
    return b;
  };
  if (!observed) return current;
  const auto& o = *observed;
  if (!current) return adopt(o);
  const auto& c = *current;
  if (o.frame_width != c.frame_width || o.frame_height != c.frame_height) {
    clear_turn();
    return adopt(o);
  }
  if (is_landscape(o) == is_landscape(c)) {
    clear_turn();
    const bool outside = o.content_x < c.content_x || o.content_y < c.content_y ||
                         std::int64_t(o.content_x) + o.content_width > std::int64_t(c.content_x) + c.content_width ||
                         std::int64_t(o.content_y) + o.content_height > std::int64_t(c.content_y) + c.content_height;
    if (outside) return adopt(o);
    if (pending && *pending == o) {
      if (++pending_count >= 2) return adopt(o);
      return current;
    }
    pending = o;
    pending_count = 1;
    return current;
  }
  const bool land = is_landscape(o);
  turn_count = (!pending_landscape || *pending_landscape != land) ? 1 : turn_count + 1;
  pending_landscape = land;
  if (turn_count >= 2) {
    clear_turn();
    return adopt(o);
  }
  return current;
}

std::optional<VideoContentBounds> combine_content_bounds(const BoundsSources& s) {
  if (s.has_probe && s.scanned) {
    const auto& sc = *s.scanned;
    if (s.reported && s.reported->frame_width == sc.frame_width && s.reported->frame_height == sc.frame_height) {
      const auto& r = *s.reported;
      if (is_landscape(r) == is_landscape(sc)) return with_frame(sc.frame_width, sc.frame_height, r);
      if (sc.frame_width > 0 && sc.frame_height > 0 && r.content_height > 0)
        return turned_fit(sc.frame_width, sc.frame_height, r);
      return with_frame(sc.frame_width, sc.frame_height, r);
    }
    return sc;
  }
  if (s.reported && s.frame_width > 0 && s.frame_height > 0) {
    const auto& r = *s.reported;
    if (r.frame_width == s.frame_width && r.frame_height == s.frame_height) return r;
    if (r.frame_width == s.frame_height && r.frame_height == s.frame_width) {
      if (r.content_height > 0) return turned_fit(s.frame_width, s.frame_height, r);
      return with_frame(s.frame_width, s.frame_height, r);
    }
  }
  return std::nullopt;
}

}  // namespace receiver::media
