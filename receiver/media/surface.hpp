#pragma once
// The media side of the receiver window's commands: the overlay link, the
// video-surface placement, the pointer sample and the video-size record.
// Light on purpose (no Qt, no FFmpeg, JSON forward-declared).
#include "host/video_overlay.hpp"
#include "receiver/media/backend.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace receiver::media {

// Installed by the application at start-up; none in tests without windows.
void set_overlay_host(std::shared_ptr<host::VideoOverlayHost> host);

// update_receiver_video_surface: hands the placement to the overlay, which
// applies it on a later turn of the main loop. Never fails.
void update_video_surface(const VideoSurface& surface, std::string_view window_label = "phone-receiver-window");

// get_receiver_video_size's record (camelCase, in declaration order), or null.
nlohmann::ordered_json video_size_json(const std::optional<VideoContentBounds>& bounds);

// One pointer sample against the last surface, for get_receiver_pointer_state.
struct PointerSample {
  double global_x = 0, global_y = 0, phone_x = 0, phone_y = 0;
  std::int32_t x = 0, y = 0;
  bool left_down = false, left_pressed = false, left_released = false;
  bool right_down = false, middle_down = false, inside_phone = false;
};
std::optional<PointerSample> sample_receiver_pointer();
// (vertical, horizontal) wheel steps of 120, sign inverted; consumes the scroll.
std::pair<std::int32_t, std::int32_t> take_scroll_deltas();
// The overlay's wheel events (precise units, or line steps times ten).
void add_scroll(double dx, double dy);
// A left-button press (true) or release on the overlay.
void note_left_button(bool down);
// The whole command: all zero when no sample can be taken.
nlohmann::ordered_json receiver_pointer_state_json();

// Pure parts, for tests.
struct PhonePoint {
  double x = 0, y = 0;
  bool inside = false;
};
PhonePoint map_to_phone(const host::OverlayRect& surface, double px, double py, std::int32_t content_width,
                        std::int32_t content_height);

}  // namespace receiver::media
