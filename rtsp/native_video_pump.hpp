#pragma once
// Start mode "native_rawvideo_bridge": our own capture of one display, its
// frames written as raw BGRA into ffmpeg's standard input. One thread writes;
// the capture stream's callback hands it frames through a one-slot channel
// that drops the newest frame when full.
#include "capture/macos.hpp"
#include "common/bounded_channel.hpp"
#include "rtsp/legacy_rtsp.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace host {
class Host;
}

namespace publisher::legacy_rtsp {

// One captured picture as the capture stream lends it to the callback.
struct ScreenSample {
  bool has_image = true;  // false: a sample without an image buffer
  bool locked = true;     // false: its pixels could not be locked for reading
  std::uint32_t width = 0, height = 0;
  std::size_t bytes_per_row = 0;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
using SampleCallback = std::function<void(const ScreenSample&)>;

struct DisplayStreamConfig {
  std::uint32_t display_id = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t fps = 25;  // at most this many frames per second
  bool show_cursor = true;
};

class DisplayStream {
 public:
  virtual ~DisplayStream() = default;
  virtual std::expected<void, std::string> stop() = 0;
};

// Continuous capture of displays, BGRA at a chosen size. On Linux: the X
// server's monitor areas grabbed through shared memory, scaled, cursor drawn.
class DisplayStreams {
 public:
  virtual ~DisplayStreams() = default;
  virtual std::expected<std::vector<std::uint32_t>, std::string> display_ids() = 0;
  virtual std::expected<std::unique_ptr<DisplayStream>, std::string> start(const DisplayStreamConfig& config,
                                                                           SampleCallback on_sample) = 0;
};
DisplayStreams& x11_display_streams();

using Readiness = std::expected<void, std::string>;
using Frame = std::vector<std::uint8_t>;

// The capture stream's output handler.
struct NativeVideoPumpOutput {
  common::ChannelSender<Frame> frames;
  common::ChannelSender<Readiness> readiness;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> readiness_reported;
  void on_sample(const ScreenSample& sample);
};

struct PumpInputs {
  capture::macos::NativeDisplayTarget target;
  std::uint32_t capped_fps = 25, width = 1920, height = 1080, requested_fps = 25;
};

// The pump thread's body. Reports success once, after the first frame is in
// ffmpeg; never reports an error itself (ending drops its readiness sender).
void run_native_video_pump(host::Host& app, common::ChannelSender<Readiness> readiness, PumpInputs inputs,
                           std::shared_ptr<std::atomic<bool>> stop_flag, FfmpegSlot ffmpeg, DisplayStreams& streams);

// The pump's picture size for a request: the request's size (at least 1),
// else a whole crop's, else the display's, else 1920x1080. ffmpeg is told
// the same size, so every frame is one picture of its input.
std::pair<std::uint32_t, std::uint32_t> pump_size(const MirrorConfig& config,
                                                  const capture::macos::NativeDisplayTarget& target);
// The same for a request whose display is resolved first; nothing when it
// does not resolve (the pump's own start then reports why).
std::optional<std::pair<std::uint32_t, std::uint32_t>> pump_size_for(const MirrorConfig& config);

// start_native_video_pump with the capture facility and display target given (tests).
std::expected<std::shared_ptr<NativeVideoPumpHandle>, std::string> start_native_video_pump_with(
    host::Host& app, FfmpegSlot ffmpeg, const MirrorConfig& config, capture::macos::NativeDisplayTarget target,
    DisplayStreams& streams);

}  // namespace publisher::legacy_rtsp
