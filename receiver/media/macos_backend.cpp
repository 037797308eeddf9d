// The desktop media backend: play, stop and mute over the process-wide
// audio, video and overlay records, and its factory.
#include "receiver/media/backend.hpp"
#include "receiver/media/internal.hpp"
#include "receiver/media/surface.hpp"

#include <mutex>

namespace receiver::media {

namespace macos {
namespace {

std::mutex g_host_mutex;
std::shared_ptr<host::VideoOverlayHost> g_host;

// Carries no data: every backend of the process acts on the same
// process-wide player, layer and decoder.
class MacMediaBackend final : public ReceiverMediaBackend {
 public:
  std::expected<void, std::string> play() override {
    audio_reset_timeline();
    timeline_reset();
    video_play();
    return {};
  }
  std::expected<void, std::string> stop() override {
    video_stop();
    audio_reset_timeline();
    timeline_reset();
    return {};
  }
  void set_muted(bool muted) override { audio_set_muted(muted); }
  std::optional<VideoContentBounds> video_content_bounds() override { return exposed_content_bounds(); }
  void set_video_content_bounds(std::optional<VideoContentBounds> b) override { set_reported_content_bounds(b); }
  void push_video(std::vector<std::uint8_t> data, std::uint64_t pts_us) override {
    macos::push_video(std::move(data), pts_us);
  }
  void push_audio(std::vector<std::uint8_t> data, std::uint64_t pts_us, bool config) override {
    macos::push_audio(data, pts_us, config);
  }
  // The surface command drives the overlay directly.
  std::expected<void, std::string> set_video_surface(const VideoSurface&) override { return {}; }
};

}  // namespace

std::shared_ptr<host::VideoOverlayHost> overlay_host() {
  std::lock_guard l(g_host_mutex);
  return g_host;
}

}  // namespace macos

void set_overlay_host(std::shared_ptr<host::VideoOverlayHost> host) {
  std::lock_guard l(macos::g_host_mutex);
  macos::g_host = std::move(host);
}

std::expected<BackendHandle, std::string> create() {
  if (!macos::OUTPUT_DEVICE_LISTENER_INSTALLED.exchange(true)) macos::install_output_device_listener();
  return std::make_shared<macos::MacMediaBackend>();
}

}  // namespace receiver::media
