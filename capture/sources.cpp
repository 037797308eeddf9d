#include "capture/sources.hpp"

#include "capture/macos.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"

#include <nlohmann/json.hpp>

extern "C" {
#include <zlib.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace capture::sources {
namespace {

using Json = nlohmann::ordered_json;
using platform::screen_capture::ListedWindow;
using platform::screen_capture::Monitor;

using common::json::or_null;

template <class T>
std::optional<T> attr(const platform::screen_capture::Attr<T>& a) {
  return a ? std::optional<T>(*a) : std::nullopt;
}

std::string numbered_screen(std::uint64_t n) { return "屏幕 " + std::to_string(n); }

// Halves away from zero, clamped to i32; NaN is 0.
std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return std::int32_t(r);
}

}  // namespace

Json to_json(const VideoSource& s) {
  Json j;
  j["id"] = s.id;
  j["name"] = s.name;
  j["type"] = s.type;
  j["thumbnail"] = or_null(s.thumbnail);
  j["app_icon"] = or_null(s.app_icon);
  j["monitor_index"] = or_null(s.monitor_index);
  j["monitor_handle"] = or_null(s.monitor_handle);
  j["x"] = or_null(s.x);
  j["y"] = or_null(s.y);
  j["width"] = or_null(s.width);
  j["height"] = or_null(s.height);
  return j;
}

Json to_json(const std::vector<VideoSource>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(to_json(s));
  return a;
}

Json to_json(const VideoSourceMappingDebugReport& r) {
  Json j;
  j["backend"] = r.backend;
  j["winlist_available"] = r.winlist_available;
  j["winlist_monitor_count"] = r.winlist_monitor_count;
  j["sources"] = to_json(r.sources);
  Json maps = Json::array();
  for (const auto& m : r.mappings) {
    Json e;
    e["display_index"] = m.display_index;
    e["display_id"] = m.display_id;
    e["source"] = to_json(m.source);
    e["matched_winlist_monitor_index"] = or_null(m.matched_winlist_monitor_index);
    e["matched_winlist_monitor_name"] = or_null(m.matched_winlist_monitor_name);
    e["matched_winlist_is_primary"] = or_null(m.matched_winlist_is_primary);
    e["match_strategy"] = m.match_strategy;
    maps.push_back(std::move(e));
  }
  j["mappings"] = std::move(maps);
  return j;
}

std::expected<VideoSourceMappingDebugReport, std::string> build_screencapturekit_source_report(ScreenCapture& sc) {
  auto snapshot = macos::list_native_capture_sources(sc);
  if (!snapshot) return std::unexpected(snapshot.error());
  VideoSourceMappingDebugReport report;
  report.backend = macos::kBackend;
  std::optional<std::vector<Monitor>> monitors;
  if (auto m = sc.monitors()) monitors = std::move(*m);
  report.winlist_available = monitors.has_value();
  report.winlist_monitor_count = monitors ? monitors->size() : 0;

  std::uint32_t index = 0;
  for (const auto& d : snapshot->displays) {
    const std::int32_t rx = round_to_i32(d.x), ry = round_to_i32(d.y);
    std::optional<std::size_t> match;
    if (monitors && !monitors->empty() && d.width >= 0 && d.height >= 0) {
      for (std::size_t p = 0; p < monitors->size(); ++p) {
        const auto& m = (*monitors)[p];
        if (!m.x || !m.y || !m.width || !m.height) continue;
        if (*m.x == rx && *m.y == ry && std::int64_t(*m.width) == d.width && std::int64_t(*m.height) == d.height) {
          match = p;
          break;
        }
      }
    }
    VideoSourceMappingDebugEntry entry;
    entry.display_index = index;
    entry.display_id = d.display_id;
    VideoSource& src = entry.source;
    if (match) {
      const auto& m = (*monitors)[*match];
      const std::uint32_t p = std::uint32_t(*match);
      const std::string base = m.name ? *m.name : numbered_screen(std::uint64_t(p) + 1);
      const bool primary = m.is_primary ? *m.is_primary : false;
      src.name = primary ? base + " (主屏)" : base;
      src.id = "monitor-" + std::to_string(p);
      src.monitor_index = p;
      src.monitor_handle = m.id;
      entry.matched_winlist_monitor_index = p;
      entry.matched_winlist_monitor_name = base;
      entry.matched_winlist_is_primary = primary;
      entry.match_strategy = "matched_winlist_geometry";
    } else {
      src.name = numbered_screen(std::uint64_t(index) + 1);
      src.id = "monitor-" + std::to_string(index);
      src.monitor_index = index;
      entry.match_strategy = "fallback_display_order";
    }
    src.type = "monitor";
    src.x = rx;
    src.y = ry;
    if (d.width >= 0) src.width = std::uint32_t(d.width);
    if (d.height >= 0) src.height = std::uint32_t(d.height);
    report.sources.push_back(src);
    report.mappings.push_back(std::move(entry));
    ++index;
  }
  if (report.sources.empty()) return std::unexpected(std::string("ScreenCaptureKit did not return any displays"));
  return report;
}

std::expected<std::vector<VideoSource>, std::string> get_video_sources_from_screencapturekit(ScreenCapture& sc) {
  auto report = build_screencapturekit_source_report(sc);
  if (!report) return std::unexpected(report.error());
  return std::move(report->sources);
}

std::vector<VideoSource> get_video_sources_from_winlist(ScreenCapture& sc) {
  std::vector<VideoSource> out;
  if (auto monitors = sc.monitors()) {
    std::uint32_t i = 0;
    for (const auto& m : *monitors) {
      VideoSource s;
      s.name = m.name ? *m.name : numbered_screen(std::uint64_t(i) + 1);
      if (m.is_primary && *m.is_primary) s.name += " (主屏)";
      s.id = "monitor-" + std::to_string(i);
      s.type = "monitor";
      s.monitor_index = i;
      s.monitor_handle = m.id;
      s.x = attr(m.x);
      s.y = attr(m.y);
      s.width = attr(m.width);
      s.height = attr(m.height);
      out.push_back(std::move(s));
      ++i;
    }
  }
  if (auto windows = sc.windows()) {
    for (const auto& w : *windows) {
      const std::string title = w.title ? *w.title : "";
      const std::string app = w.app_name ? *w.app_name : "";
      if (title.empty() && app.empty()) continue;
      const std::string label = !title.empty() && !app.empty() ? title + " - " + app : (title.empty() ? app : title);
      VideoSource s;
      s.id = "window-" + std::to_string(w.id);
      s.name = "[窗口] " + label;
      s.type = "window";
      s.x = attr(w.x);
      s.y = attr(w.y);
      s.width = attr(w.width);
      s.height = attr(w.height);
      out.push_back(std::move(s));
    }
  }
  return out;
}

std::vector<VideoSource> get_video_sources(ScreenCapture& sc) {
  if (auto sck = get_video_sources_from_screencapturekit(sc)) return std::move(*sck);
  return get_video_sources_from_winlist(sc);
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  else if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
  // Digit by digit, as the integer parser reports: the first bad character
  // or the first overflow, whichever comes first.
  std::uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t digit = std::uint64_t(ch - '0');
    if (v > (max - digit) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    v = v * 10 + digit;
  }
  return v;
}

std::expected<std::optional<RgbaImage>, std::string> capture_source_image(std::string_view id, ScreenCapture& sc) {
  constexpr std::string_view kMonitor = "monitor-", kWindow = "window-";
  if (id.starts_with(kMonitor)) {
    auto n = parse_unsigned(id.substr(kMonitor.size()), std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::optional<RgbaImage>{};
    auto monitors = sc.monitors();
    if (!monitors) return std::unexpected(monitors.error());
    if (*n >= monitors->size()) return std::optional<RgbaImage>{};
    auto img = sc.capture_monitor((*monitors)[*n], kThumbnailSide);
    if (!img) return std::unexpected(img.error());
    return std::optional<RgbaImage>(std::move(*img));
  }
  if (id.starts_with(kWindow)) {
    auto n = parse_unsigned(id.substr(kWindow.size()), std::numeric_limits<std::uint32_t>::max());
    if (!n) return std::optional<RgbaImage>{};
    auto windows = sc.windows();
    if (!windows) return std::unexpected(windows.error());
    for (const auto& w : *windows) {
      if (w.id != *n) continue;
      auto img = sc.capture_window(w, kThumbnailSide);
      if (!img) return std::unexpected(img.error());
      return std::optional<RgbaImage>(std::move(*img));
    }
    return std::optional<RgbaImage>{};
  }
  return std::optional<RgbaImage>{};
}

RgbaImage scale_thumbnail(const RgbaImage& in) {
  if (in.width == 0 || in.height == 0) return in;
  platform::screen_capture::BoxScaler scaler(in.width, in.height,
                                             platform::screen_capture::fit_inside(in.width, in.height, kThumbnailSide));
  scaler.add_rows(in.pixels.data(), in.height);
  return scaler.take();
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() < std::size_t(image.width) * image.height * 4)
    return std::unexpected(std::string("PNG encoding failed: empty or short image"));
  if (image.width > 16384 || image.height > 16384)
    return std::unexpected(std::string("PNG encoding failed: image too large"));
  // Written here with zlib (already in the process) rather than with
  // libavcodec: the thumbnails at start would load the whole codec tree.
  const auto w = image.width, h = image.height;
  std::string raw;
  raw.reserve(std::size_t(w * 4 + 1) * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(reinterpret_cast<const char*>(image.pixels.data()) + std::size_t(y) * w * 4, std::size_t(w) * 4);
  }
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                uLong(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    return std::unexpected(std::string("PNG encoding failed: compression failed"));
  packed.resize(packed_size);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
  };
  auto chunk = [&](const char* type, std::string_view data) {
    be32(std::uint32_t(data.size()));
    const std::size_t from = out.size();
    out.append(type, 4);
    out.append(data);
    be32(std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(out.data() + from), uInt(out.size() - from))));
  };
  std::string header;
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(char((v >> shift) & 0xff));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return out;
}

std::expected<std::string, std::string> thumbnail_base64(const RgbaImage& image) {
  auto png = encode_png(scale_thumbnail(image));
  if (!png) return std::unexpected(png.error());
  return common::base64::encode(*png);
}

std::expected<std::optional<std::string>, std::string> get_source_app_icon(std::string_view id) {
  constexpr std::string_view kWindow = "window-";
  if (!id.starts_with(kWindow)) return std::optional<std::string>{};
  auto n = parse_unsigned(id.substr(kWindow.size()), std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::unexpected("Invalid window source id: " + n.error());
  // No application icon is looked up here; the page keeps its placeholder.
  return std::optional<std::string>{};
}

}  // namespace capture::sources
