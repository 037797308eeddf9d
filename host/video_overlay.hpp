#pragma once
// The native picture above the phone-receiver window's web view, as the
// receiver's media side and the shell see each other, without Qt or FFmpeg.
// The media side implements the layer (decoded pictures on a clock and the
// content bounds); the shell implements the overlay host on Qt.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct OverlayRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// The coded frame's size and the phone's picture inside it, pixels.
struct OverlayContentBounds {
  std::int32_t frame_width = 0, frame_height = 0;
  std::int32_t content_x = 0, content_y = 0, content_width = 0, content_height = 0;
};

// One decoded picture. render() scales the picture's (src_x, src_y, src_w,
// src_h) area straight into 32-bit BGRX pixels of dst_w x dst_h: the one
// conversion between the decoder and the window.
class OverlayPicture {
 public:
  virtual ~OverlayPicture() = default;
  virtual std::int32_t width() const = 0;
  virtual std::int32_t height() const = 0;
  virtual bool render(std::uint8_t* dst, std::int32_t stride, std::int32_t dst_w, std::int32_t dst_h, double src_x,
                      double src_y, double src_w, double src_h) const = 0;
  // When the decoder handed it over (for the latency figures).
  virtual std::chrono::steady_clock::time_point decoded_at() const = 0;
  virtual std::uint64_t serial() const = 0;
};

// The media backend's display layer: the picture due now on its clock.
class OverlayVideoLayer {
 public:
  virtual ~OverlayVideoLayer() = default;
  // The picture to show at `now`, or none (the overlay stays black).
  virtual std::shared_ptr<const OverlayPicture> picture_at(std::chrono::steady_clock::time_point now) = 0;
  virtual std::optional<OverlayContentBounds> content_bounds() = 0;
  // Told after a picture reached the window.
  virtual void presented(const OverlayPicture& picture, std::chrono::steady_clock::time_point at) = 0;
};

// The surface the interface asks for: physical pixels from the content view's
// top-left corner; cut-outs relative to the surface.
struct SurfaceRequest {
  std::string window_label;
  OverlayRect rect;
  bool visible = false;
  std::vector<OverlayRect> cutouts;
  std::optional<std::int32_t> radius;
};

// What the pointer sampler needs of the last surface update.
struct PointerStage {
  OverlayRect rect;
  double scale = 1.0;
  std::uint32_t native_window = 0;  // the X11 window of the receiver window; 0 when gone
};

// The overlay side; every method may be called from any thread.
class VideoOverlayHost {
 public:
  virtual ~VideoOverlayHost() = default;
  // Applied on a later turn of the main loop.
  virtual void update_surface(SurfaceRequest request) = 0;
  // A new layer of a new session (play): laid out and put on top.
  virtual void attach_layer(std::shared_ptr<OverlayVideoLayer> layer) = 0;
  // The content bounds changed: place the layer again.
  virtual void relayout() = 0;
  virtual std::optional<PointerStage> pointer_stage() = 0;
  // Wheel movement over the overlay (precise units), main thread.
  virtual void on_scroll(std::function<void(double dx, double dy)> sink) = 0;
  // Left-button presses and releases on the overlay (true: down), main
  // thread: a click shorter than the pointer poll is still seen.
  virtual void on_left_button(std::function<void(bool down)> sink) { (void)sink; }
};

}  // namespace host
