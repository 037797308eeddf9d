#pragma once
// Repeated grabs of one area of the X screen into a shared-memory segment
// (MIT-SHM), optionally with the pointer drawn in (XFixes): the one grabber of
// the live capture paths (the web view's display stream, the native H.264
// stream). One connection per grabber; use it from one thread.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace platform::x11_grabber {

struct Area {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

class Grabber {
 public:
  // The area is clipped to the screen; absent: the whole screen. DISPLAY
  // names the server.
  static std::expected<std::unique_ptr<Grabber>, std::string> open(std::optional<Area> area, bool draw_cursor);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // One picture of BGRX pixels, stride width() * 4, valid until the next
  // grab; the error names the failed request.
  std::expected<const std::uint8_t*, std::string> grab();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  struct Impl;

 private:
  Grabber() = default;
  std::unique_ptr<Impl> impl_;
  std::uint32_t width_ = 0, height_ = 0;
};

// Blends a premultiplied ARGB cursor image (as XFixes hands it) over BGRX
// pixels; (x, y) is the cursor image's top left in the picture, parts outside
// are skipped. Exposed for tests.
void blend_cursor(std::uint8_t* bgrx, std::uint32_t width, std::uint32_t height, const std::uint32_t* argb,
                  std::uint32_t cursor_w, std::uint32_t cursor_h, std::int64_t x, std::int64_t y);

}  // namespace platform::x11_grabber
