#include "receiver/media/backend.hpp"

#include "common/log.hpp"


namespace receiver::media {

std::string debug_text(const VideoContentBounds& b) {
  return "VideoContentBounds { frame_width: " + std::to_string(b.frame_width) +
         ", frame_height: " + std::to_string(b.frame_height) + ", content_x: " + std::to_string(b.content_x) +
         ", content_y: " + std::to_string(b.content_y) + ", content_width: " + std::to_string(b.content_width) +
         ", content_height: " + std::to_string(b.content_height) + " }";
}

std::string debug_text(const std::optional<VideoContentBounds>& b) {
  return b ? "Some(" + debug_text(*b) + ")" : "None";
}

}  // namespace receiver::media
