#pragma once
// The default window icon, decoded at build time from web/icons/32x32.png.
#include <cstdint>
#include <span>

namespace web {

inline constexpr int default_window_icon_width = 32;
inline constexpr int default_window_icon_height = 32;

// width x height pixels, 4 bytes each (R, G, B, A, not premultiplied), rows top to bottom.
std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace web
