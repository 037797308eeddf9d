#pragma once
// The screen-capture facility the capture layer asks what can be captured:
// the shareable content (displays, applications, windows) of the capture
// framework, and the window-listing wrapper's monitors and windows with a
// one-shot grab of either. On Linux both views come from the X server
// (RandR monitors, EWMH clients, MIT-SHM grabs); tests substitute a fake.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::screen_capture {

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
};

struct Display {
  std::uint32_t display_id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  Frame frame;
};

struct Application {
  std::string bundle_identifier;
  std::string application_name;
  std::int32_t process_id = -1;
};

struct Window {
  std::uint32_t window_id = 0;
  std::optional<std::string> title;
  // Position in ShareableContent::applications; may point past the list
  // (an owner the content no longer carries), which callers treat as none.
  std::optional<std::size_t> owning_application;
  Frame frame;
  bool is_on_screen = false;
  bool is_active = false;
};

struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Application> applications;
  std::vector<Window> windows;
};

// An attribute the window-listing wrapper may fail to read.
template <class T>
using Attr = std::expected<T, std::string>;

struct Monitor {
  std::uint32_t id = 0;  // the display identifier, as Display::display_id
  Attr<std::string> name = std::unexpected(std::string("unknown"));
  Attr<bool> is_primary = std::unexpected(std::string("unknown"));
  Attr<std::int32_t> x = std::unexpected(std::string("unknown"));
  Attr<std::int32_t> y = std::unexpected(std::string("unknown"));
  Attr<std::uint32_t> width = std::unexpected(std::string("unknown"));
  Attr<std::uint32_t> height = std::unexpected(std::string("unknown"));
};

struct ListedWindow {
  std::uint32_t id = 0;
  Attr<std::string> title = std::unexpected(std::string("unknown"));
  Attr<std::string> app_name = std::unexpected(std::string("unknown"));
  Attr<std::int32_t> x = std::unexpected(std::string("unknown"));
  Attr<std::int32_t> y = std::unexpected(std::string("unknown"));
  Attr<std::uint32_t> width = std::unexpected(std::string("unknown"));
  Attr<std::uint32_t> height = std::unexpected(std::string("unknown"));
};

// Tightly packed RGBA rows, width * 4 bytes each.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The size of a width x height picture fitted inside a side x side box, the
// aspect ratio kept (larger or smaller), each side at least 1.
struct Size {
  std::uint32_t width = 0, height = 0;
};
Size fit_inside(std::uint32_t width, std::uint32_t height, std::uint32_t side);

// Resizes a picture fed to it a band of rows at a time, top to bottom, so
// that the whole source never has to be in memory: each output pixel is the
// mean of the source box it covers; when enlarging the box is one pixel,
// which is nearest-pixel sampling.
class BoxScaler {
 public:
  BoxScaler(std::uint32_t in_width, std::uint32_t in_height, Size out);
  // The next `rows` source rows, tightly packed RGBA.
  void add_rows(const std::uint8_t* rgba, std::uint32_t rows);
  // The picture, once every source row has been added.
  RgbaImage take() { return std::move(out_); }

 private:
  std::uint32_t in_w_, in_h_;
  std::uint32_t next_in_ = 0;   // the source row add_rows takes next
  std::uint32_t next_out_ = 0;  // the output row being summed
  std::vector<std::uint64_t> sums_;
  RgbaImage out_;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Every call asks the system afresh; nothing is cached.
  virtual std::expected<ShareableContent, std::string> shareable_content() = 0;
  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  virtual std::expected<std::vector<ListedWindow>, std::string> windows() = 0;
  // A picture larger than `within` x `within` may come back shrunk to fit
  // inside it (fit_inside, BoxScaler); 0 asks for it at its own size.
  virtual std::expected<RgbaImage, std::string> capture_monitor(const Monitor& monitor, std::uint32_t within) = 0;
  virtual std::expected<RgbaImage, std::string> capture_window(const ListedWindow& window, std::uint32_t within) = 0;
};

// The X server named by DISPLAY; a fresh connection per call.
ScreenCapture& x11();

}  // namespace platform::screen_capture
