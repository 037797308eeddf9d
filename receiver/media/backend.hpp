#pragma once
// The receiver's media sink: one backend per run of the service takes the
// phone's video and audio and every playback decision. Every operation may
// be called from any thread (runtime workers, blocking threads, commands);
// none may take the receiver's or the control channel's lock, since some
// are called with one of them held.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace receiver::media {

// Coded frame size and the phone's picture inside it, in pixels.
struct VideoContentBounds {
  std::int32_t frame_width = 0;
  std::int32_t frame_height = 0;
  std::int32_t content_x = 0;
  std::int32_t content_y = 0;
  std::int32_t content_width = 0;
  std::int32_t content_height = 0;
  bool operator==(const VideoContentBounds&) const = default;
};
// "VideoContentBounds { frame_width: 1080, ... }" and "Some(...)" / "None".
std::string debug_text(const VideoContentBounds& b);
std::string debug_text(const std::optional<VideoContentBounds>& b);

struct SurfaceCutout {
  std::int32_t x, y, width, height;
};
// Where the video surface sits in the receiver window (physical pixels from
// the content view's top-left corner).
struct VideoSurface {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  std::vector<SurfaceCutout> cutouts;
  std::optional<std::int32_t> radius;
};

class ReceiverMediaBackend {
 public:
  virtual ~ReceiverMediaBackend() = default;
  // Must accept a call while playback already runs.
  virtual std::expected<void, std::string> play() = 0;
  virtual std::expected<void, std::string> stop() = 0;
  virtual void set_muted(bool muted) = 0;
  virtual std::optional<VideoContentBounds> video_content_bounds() = 0;
  // The bounds the phone reported, or none to forget them.
  virtual void set_video_content_bounds(std::optional<VideoContentBounds> bounds) = 0;
  // One Annex-B access unit, handed over whole so the backend can move it to
  // its own decoding thread without a copy. Must not block for long: it runs
  // on the video-connection watcher's task.
  virtual void push_video(std::vector<std::uint8_t> data, std::uint64_t pts_us) = 0;
  // One raw AAC frame, or the AudioSpecificConfig when `config`.
  virtual void push_audio(std::vector<std::uint8_t> data, std::uint64_t pts_us, bool config) = 0;
  virtual std::expected<void, std::string> set_video_surface(const VideoSurface& surface) = 0;
};

using BackendHandle = std::shared_ptr<ReceiverMediaBackend>;

// The platform backend, created once per start of the service.
std::expected<BackendHandle, std::string> create();

}  // namespace receiver::media
