#include "receiver/media/backend.hpp"

#include "common/log.hpp"

#include <atomic>
#include <mutex>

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

namespace {

// Until the desktop's decoders and players land, the platform backend keeps
// the reported bounds and lets the media go, saying so once per process.
class DiscardingBackend final : public ReceiverMediaBackend {
 public:
  std::expected<void, std::string> play() override { return {}; }
  std::expected<void, std::string> stop() override { return {}; }
  void set_muted(bool) override {}
  std::optional<VideoContentBounds> video_content_bounds() override {
    std::lock_guard l(m_);
    return bounds_;
  }
  void set_video_content_bounds(std::optional<VideoContentBounds> b) override {
    std::lock_guard l(m_);
    bounds_ = b;
  }
  void push_video(std::vector<std::uint8_t>, std::uint64_t) override { note(); }
  void push_audio(std::vector<std::uint8_t>, std::uint64_t, bool) override { note(); }
  std::expected<void, std::string> set_video_surface(const VideoSurface&) override { return {}; }

 private:
  static void note() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
      common::logging::warn("quorvane_desktop::receiver::media",
                            "[Tidelink Receiver] no media playback in this build: phone video and audio are dropped");
  }
  std::mutex m_;
  std::optional<VideoContentBounds> bounds_;
};

}  // namespace

std::expected<BackendHandle, std::string> create() { return std::make_shared<DiscardingBackend>(); }

}  // namespace receiver::media
