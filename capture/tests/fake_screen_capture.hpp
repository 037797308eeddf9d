#pragma once
// A screen-capture facility whose answers the test sets field by field.
#include "platform/screen_capture.hpp"

namespace capture::testing {

namespace sc = platform::screen_capture;

struct FakeScreenCapture final : sc::ScreenCapture {
  std::expected<sc::ShareableContent, std::string> content = sc::ShareableContent{};
  std::expected<std::vector<sc::Monitor>, std::string> monitor_list = std::vector<sc::Monitor>{};
  std::expected<std::vector<sc::ListedWindow>, std::string> window_list = std::vector<sc::ListedWindow>{};
  // Grabs answer an image of the source's size, or this error when set.
  std::optional<std::string> capture_error;
  std::vector<std::string> captured;  // "monitor:<id>" / "window:<id>"

  std::expected<sc::ShareableContent, std::string> shareable_content() override { return content; }
  std::expected<std::vector<sc::Monitor>, std::string> monitors() override { return monitor_list; }
  std::expected<std::vector<sc::ListedWindow>, std::string> windows() override { return window_list; }
  std::expected<sc::RgbaImage, std::string> capture_monitor(const sc::Monitor& m, std::uint32_t) override {
    captured.push_back("monitor:" + std::to_string(m.id));
    if (capture_error) return std::unexpected(*capture_error);
    return image(m.width.value_or(4), m.height.value_or(4));
  }
  std::expected<sc::RgbaImage, std::string> capture_window(const sc::ListedWindow& w, std::uint32_t) override {
    captured.push_back("window:" + std::to_string(w.id));
    if (capture_error) return std::unexpected(*capture_error);
    return image(w.width.value_or(4), w.height.value_or(4));
  }

  static sc::RgbaImage image(std::uint32_t w, std::uint32_t h) {
    return {w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 0x80)};
  }
};

inline sc::Monitor monitor(std::uint32_t id, std::optional<std::string> name, std::optional<bool> primary,
                           std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  sc::Monitor m;
  m.id = id;
  if (name) m.name = *name;
  if (primary) m.is_primary = *primary;
  m.x = x;
  m.y = y;
  m.width = w;
  m.height = h;
  return m;
}

inline sc::Display display(std::uint32_t id, double x, double y, std::int32_t w, std::int32_t h) {
  return {id, w, h, {x, y, double(w), double(h)}};
}

}  // namespace capture::testing
