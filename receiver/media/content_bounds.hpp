#pragma once
// Where the phone's picture lies inside the coded frame: the pixel scan of a
// decoded key frame, the latch that smooths successive scans, and the
// combination with what the phone reports. Pure functions, no locks.
#include "receiver/media/backend.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace receiver::media {

// The lit area of a BGRA picture (bytes per row negative: rows bottom-up).
std::optional<VideoContentBounds> detect_video_content_bounds(std::int32_t width, std::int32_t height,
                                                              std::int32_t bytes_per_row, const std::uint8_t* pixels,
                                                              std::size_t length);

inline bool is_landscape(const VideoContentBounds& b) { return b.content_width > b.content_height; }

// Smooths the scans of successive key frames: growth and new frame sizes are
// taken at once, a shrink or a turn only once it is seen twice in a row.
struct BoundsLatch {
  std::optional<VideoContentBounds> current;
  std::optional<VideoContentBounds> pending;
  std::uint32_t pending_count = 0;
  std::optional<bool> pending_landscape;
  std::uint32_t turn_count = 0;

  std::optional<VideoContentBounds> observe(std::optional<VideoContentBounds> observed);
};

// What the decoder state knows that the combination needs.
struct BoundsSources {
  bool has_probe = false;
  std::optional<VideoContentBounds> scanned;
  std::optional<VideoContentBounds> reported;
  std::int32_t frame_width = 0, frame_height = 0;  // the decoder's (cropped) picture size
};
std::optional<VideoContentBounds> combine_content_bounds(const BoundsSources& s);

}  // namespace receiver::media
