#pragma once
// Fitting a window into the screen's available area: its frame included, so
// the title bar and its buttons are never above or beside the screen. No Qt
// here; the window code feeds it the screen and the frame it has.
#include <algorithm>

namespace shell {

struct FitArea {
  int x = 0, y = 0, width = 0, height = 0;  // available area (screen less panels)
};
// The window manager's frame around the content.
struct FitFrame {
  int left = 0, top = 0, right = 0, bottom = 0;
};
struct FitSize {
  int width = 0, height = 0;
};

// Content size and minimum that fit the area with the frame. A minimum
// larger than the room is lowered to it: a window too big for the screen is
// worse than a page that scrolls.
struct Fitted {
  FitSize size;
  FitSize minimum;
};

inline Fitted fit_size(FitSize wanted, FitSize minimum, FitArea area, FitFrame frame) {
  const int room_w = std::max(1, area.width - frame.left - frame.right);
  const int room_h = std::max(1, area.height - frame.top - frame.bottom);
  Fitted out;
  out.minimum = {std::min(minimum.width, room_w), std::min(minimum.height, room_h)};
  out.size = {std::clamp(wanted.width, out.minimum.width, room_w), std::clamp(wanted.height, out.minimum.height, room_h)};
  return out;
}

// Top-left corner of the content so that the framed window lies inside the
// area: centred when asked, else moved in only as far as needed.
struct FitPoint {
  int x = 0, y = 0;
};
inline FitPoint fit_position(FitPoint content, FitSize size, FitArea area, FitFrame frame, bool center) {
  const int outer_w = size.width + frame.left + frame.right;
  const int outer_h = size.height + frame.top + frame.bottom;
  int x = content.x - frame.left;  // outer corner
  int y = content.y - frame.top;
  if (center) {
    x = area.x + (area.width - outer_w) / 2;
    y = area.y + (area.height - outer_h) / 2;
  }
  x = std::max(area.x, std::min(x, area.x + area.width - outer_w));
  y = std::max(area.y, std::min(y, area.y + area.height - outer_h));
  return {x + frame.left, y + frame.top};
}

inline bool fits(FitPoint content, FitSize size, FitArea area, FitFrame frame) {
  return content.x - frame.left >= area.x && content.y - frame.top >= area.y &&
         content.x + size.width + frame.right <= area.x + area.width &&
         content.y + size.height + frame.bottom <= area.y + area.height;
}

}  // namespace shell
