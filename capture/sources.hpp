#pragma once
// What the mirror page can choose from: the capture sources with their ids
// ("monitor-N", "window-N"), their thumbnails, and the mapping of every
// display of the capture facility to the window-listing monitor under which
// the page knows it.
#include "platform/screen_capture.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture::sources {

using platform::screen_capture::RgbaImage;
using platform::screen_capture::ScreenCapture;

struct VideoSource {
  std::string id;
  std::string name;
  std::string type;  // "monitor" or "window"
  std::optional<std::string> thumbnail;
  std::optional<std::string> app_icon;
  std::optional<std::uint32_t> monitor_index;
  std::optional<std::uint64_t> monitor_handle;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
};

struct VideoSourceMappingDebugEntry {
  std::uint32_t display_index = 0;
  std::uint32_t display_id = 0;
  VideoSource source;
  std::optional<std::uint32_t> matched_winlist_monitor_index;
  std::optional<std::string> matched_winlist_monitor_name;
  std::optional<bool> matched_winlist_is_primary;
  std::string match_strategy;
};

struct VideoSourceMappingDebugReport {
  std::string backend;
  bool winlist_available = false;
  std::uint64_t winlist_monitor_count = 0;
  std::vector<VideoSource> sources;
  std::vector<VideoSourceMappingDebugEntry> mappings;
};

nlohmann::ordered_json to_json(const VideoSource& s);
nlohmann::ordered_json to_json(const std::vector<VideoSource>& list);
nlohmann::ordered_json to_json(const VideoSourceMappingDebugReport& r);

std::expected<VideoSourceMappingDebugReport, std::string> build_screencapturekit_source_report(
    ScreenCapture& sc = platform::screen_capture::x11());
std::expected<std::vector<VideoSource>, std::string> get_video_sources_from_screencapturekit(
    ScreenCapture& sc = platform::screen_capture::x11());
std::vector<VideoSource> get_video_sources_from_winlist(ScreenCapture& sc = platform::screen_capture::x11());
// The capture facility's displays, or the window-listing sources when it fails.
std::vector<VideoSource> get_video_sources(ScreenCapture& sc = platform::screen_capture::x11());

// A thumbnail fits inside kThumbnailSide x kThumbnailSide.
constexpr std::uint32_t kThumbnailSide = 320;

// The grab behind a thumbnail, already shrunk to fit when the facility
// shrinks as it grabs: nothing for an id of another form, an unreadable
// number or a source no longer listed; the wrapper's message when it cannot
// list or capture.
std::expected<std::optional<RgbaImage>, std::string> capture_source_image(
    std::string_view source_id, ScreenCapture& sc = platform::screen_capture::x11());

// Fits inside kThumbnailSide x kThumbnailSide with the aspect ratio kept
// (box sampling down, nearest pixel up).
RgbaImage scale_thumbnail(const RgbaImage& image);
std::expected<std::string, std::string> encode_png(const RgbaImage& image);
// scale_thumbnail + encode_png + standard Base64 with padding.
std::expected<std::string, std::string> thumbnail_base64(const RgbaImage& image);

// Null for any id but "window-N"; the parse error for an unreadable N.
std::expected<std::optional<std::string>, std::string> get_source_app_icon(std::string_view source_id);

// "+"? digits, below the type's limit; the integer parser's reasons.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace capture::sources
