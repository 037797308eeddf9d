#pragma once
// The phone-receiver window: its layout flags, the size that follows the
// phone picture and the monitor's work area, and the layout commands.
// Sizes are logical points, positions physical pixels; "round" is half away
// from zero.
#include "common/outcome.hpp"
#include "core/host.hpp"
#include "receiver/commands.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace core {

using receiver::commands::RECEIVER_WINDOW_SUPPRESSED;

inline constexpr std::string_view kReceiverWindow = "phone-receiver-window";
inline constexpr std::string_view kReceiverWindowMissing = "phone receiver window is not available";

inline constexpr double kPhoneAspect = 0.4555;
inline constexpr double kKeysShownHeight = 75;
inline constexpr double kKeysHiddenHeight = 58;
inline constexpr double kSideMargin = 16;
inline constexpr double kReserve = 60;
inline constexpr double kMinLongSide = 420;

// Process-wide layout flags; other threads (the receiver's tasks) touch them too.
inline std::atomic<bool> RECEIVER_KEYS_VISIBLE{false};
inline std::atomic<bool> RECEIVER_LANDSCAPE{false};
inline std::atomic<bool> RECEIVER_VERTICAL_FULLSCREEN{false};

struct ReceiverWorkArea {
  double work_width = 1920, work_height = 1040;
  double scale_factor = 1.0;
  double monitor_width = 1920, monitor_height = 1080;
  double menu_bar_height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::int32_t monitor_x = 0, monitor_y = 0;
};

struct LogicalSize {
  double width = 0, height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// The work area of the window's monitor, else the primary one, else the default.
ReceiverWorkArea receiver_work_area(Host& app);
ReceiverWorkArea work_area_of(const Monitor& monitor, double menu_bar_height);

// The remembered phone-picture aspect (width / height).
void remember_content_aspect(std::optional<double> aspect);
std::optional<double> remembered_content_aspect();
void forget_content_aspect();  // tests

// Target inner size of place_receiver_window.
LogicalSize receiver_target_size(const ReceiverWorkArea& area, bool vertical_fullscreen, bool landscape, bool keys,
                                 std::optional<double> remembered_aspect);
// Inner size of a newly built window.
LogicalSize new_receiver_window_size(const ReceiverWorkArea& area);
// Clamps to the 32-bit signed range.
std::int32_t clamp_i32(double value);

std::expected<void, std::string> place_receiver_window(Host& app, bool vertical_fullscreen, bool landscape,
                                                       bool keys);

common::Outcome apply_receiver_window_orientation(Host& app, bool landscape, std::optional<double> aspect);
common::Outcome apply_receiver_vertical_fullscreen(Host& app, bool fullscreen, std::optional<double> aspect);
common::Outcome apply_receiver_window_chrome(Host& app, bool show_keys);
common::Outcome apply_receiver_window_always_on_top(Host& app, bool enabled);
common::Outcome apply_receiver_window_shape(Host& app, std::int32_t radius);
common::Outcome set_receiver_fullscreen(Host& app, bool fullscreen);
common::Outcome get_receiver_window_state(Host& app);

}  // namespace core
