#include "capture/macos.hpp"

#include "common/debug_form.hpp"
#include "common/json.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace capture::macos {
namespace {

using Json = nlohmann::ordered_json;

using common::debug_text;
using common::json::or_null;

template <class T>
std::expected<std::optional<T>, std::string> read_opt(const nlohmann::json& v, const char* key) {
  if (v.is_null()) return std::optional<T>{};
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) throw std::runtime_error("expected a string");
      return std::optional<T>(v.get<std::string>());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) throw std::runtime_error("expected a boolean");
      return std::optional<T>(v.get<bool>());
    } else {
      if (!v.is_number_integer()) throw std::runtime_error("expected an integer");
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > std::numeric_limits<T>::max()) throw std::runtime_error("integer out of range");
        return std::optional<T>(T(u));
      }
      auto i = v.get<std::int64_t>();
      if (i < 0 || std::uint64_t(i) > std::numeric_limits<T>::max()) throw std::runtime_error("integer out of range");
      return std::optional<T>(T(i));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(key) + ": " + e.what());
  }
}

}  // namespace

Json to_json(const NativeCaptureSourceSnapshot& s) {
  Json j;
  j["backend"] = s.backend;
  Json displays = Json::array(), apps = Json::array(), windows = Json::array();
  for (const auto& d : s.displays) {
    Json e;
    e["display_id"] = d.display_id;
    e["width"] = d.width;
    e["height"] = d.height;
    e["x"] = d.x;
    e["y"] = d.y;
    displays.push_back(std::move(e));
  }
  for (const auto& a : s.applications) {
    Json e;
    e["process_id"] = a.process_id;
    e["bundle_identifier"] = a.bundle_identifier;
    e["application_name"] = a.application_name;
    apps.push_back(std::move(e));
  }
  for (const auto& w : s.windows) {
    Json e;
    e["window_id"] = w.window_id;
    e["title"] = or_null(w.title);
    e["owning_application_name"] = or_null(w.owning_application_name);
    e["owning_bundle_identifier"] = or_null(w.owning_bundle_identifier);
    e["is_on_screen"] = w.is_on_screen;
    e["is_active"] = w.is_active;
    e["x"] = w.x;
    e["y"] = w.y;
    e["width"] = w.width;
    e["height"] = w.height;
    windows.push_back(std::move(e));
  }
  j["displays"] = std::move(displays);
  j["applications"] = std::move(apps);
  j["windows"] = std::move(windows);
  return j;
}

Json to_json(const NativeCaptureProbe& p) {
  Json j;
  j["backend"] = kBackend;
  j["available"] = true;
  j["permission_granted"] = true;
  j["display_count"] = p.display_count;
  j["window_count"] = p.window_count;
  j["application_count"] = p.application_count;
  j["system_audio_supported"] = true;
  j["recommended_pipeline"] = "ScreenCaptureKit + system audio + VideoToolbox + RTSP publisher";
  j["notes"] = Json::array({"POC 阶段先验证 ScreenCaptureKit shareable content 是否可用",
                            "后续将继续接入系统音频、原生编码和 RTSP publisher",
                            "若当前命令失败，通常是屏幕录制权限未授权或授权后未重启应用"});
  return j;
}

std::expected<ShareableContent, std::string> collect_snapshot(ScreenCapture& sc) {
  auto content = sc.shareable_content();
  if (!content) return std::unexpected("ScreenCaptureKit unavailable: " + content.error());
  return std::move(*content);
}

std::expected<NativeCaptureSourceSnapshot, std::string> list_native_capture_sources(ScreenCapture& sc) {
  auto content = collect_snapshot(sc);
  if (!content) return std::unexpected(content.error());
  NativeCaptureSourceSnapshot out;
  for (const auto& a : content->applications) out.applications.push_back({a.process_id, a.bundle_identifier, a.application_name});
  for (const auto& d : content->displays)
    out.displays.push_back({d.display_id, d.width, d.height, d.frame.x, d.frame.y});
  for (const auto& w : content->windows) {
    NativeCaptureWindow win;
    win.window_id = w.window_id;
    win.title = w.title;
    if (w.owning_application && *w.owning_application < content->applications.size()) {
      const auto& app = content->applications[*w.owning_application];
      win.owning_application_name = app.application_name;
      win.owning_bundle_identifier = app.bundle_identifier;
    }
    win.is_on_screen = w.is_on_screen;
    win.is_active = w.is_active;
    win.x = w.frame.x;
    win.y = w.frame.y;
    win.width = w.frame.width;
    win.height = w.frame.height;
    out.windows.push_back(std::move(win));
  }
  return out;
}

std::expected<NativeCaptureProbe, std::string> probe_native_capture_backend(ScreenCapture& sc) {
  auto content = collect_snapshot(sc);
  if (!content) return std::unexpected(content.error());
  return NativeCaptureProbe{content->displays.size(), content->windows.size(), content->applications.size()};
}

std::expected<NativeCaptureSmokeTestRequest, std::string> parse_smoke_test_request(const nlohmann::json& v) {
  static constexpr const char* kKeys[] = {"source_id", "monitor_index", "width",   "height",
                                          "framerate", "audio_enabled", "duration_ms"};
  auto field = [&](std::size_t i) -> const nlohmann::json& {
    static const nlohmann::json null;
    if (v.is_array()) return i < v.size() ? v[i] : null;
    auto it = v.find(kKeys[i]);
    return it == v.end() ? null : *it;
  };
  if (!v.is_object() && !v.is_array())
    return std::unexpected(std::string("invalid type: expected struct NativeCaptureSmokeTestRequest"));
  if (v.is_array() && v.size() > 7)
    return std::unexpected(std::string("invalid length ") + std::to_string(v.size()) + ", expected at most 7 elements");
  NativeCaptureSmokeTestRequest r;
  auto s = read_opt<std::string>(field(0), kKeys[0]);
  auto mi = read_opt<std::uint32_t>(field(1), kKeys[1]);
  auto w = read_opt<std::uint32_t>(field(2), kKeys[2]);
  auto h = read_opt<std::uint32_t>(field(3), kKeys[3]);
  auto f = read_opt<std::uint32_t>(field(4), kKeys[4]);
  auto a = read_opt<bool>(field(5), kKeys[5]);
  auto d = read_opt<std::uint64_t>(field(6), kKeys[6]);
  for (const std::string* e : {s ? nullptr : &s.error(), mi ? nullptr : &mi.error(), w ? nullptr : &w.error(),
                               h ? nullptr : &h.error(), f ? nullptr : &f.error(), a ? nullptr : &a.error(),
                               d ? nullptr : &d.error()})
    if (e) return std::unexpected(*e);
  r.source_id = *s;
  r.monitor_index = *mi;
  r.width = *w;
  r.height = *h;
  r.framerate = *f;
  r.audio_enabled = *a;
  r.duration_ms = *d;
  return r;
}

std::expected<ResolvedCaptureMapping, std::string> resolve_requested_mapping(
    const std::vector<sources::VideoSourceMappingDebugEntry>& mappings, const NativeCaptureSmokeTestRequest& request) {
  const sources::VideoSourceMappingDebugEntry* chosen = nullptr;
  std::string selection;
  if (request.source_id) {
    for (const auto& e : mappings)
      if (e.source.id == *request.source_id) {
        chosen = &e;
        break;
      }
    selection = "requested source_id=" + *request.source_id;
  } else if (request.monitor_index) {
    for (const auto& e : mappings)
      if (e.source.monitor_index && *e.source.monitor_index == *request.monitor_index) {
        chosen = &e;
        break;
      }
    selection = "requested monitor_index=" + std::to_string(*request.monitor_index);
  } else if (!mappings.empty()) {
    chosen = &mappings.front();
    selection = "defaulted to first mapped display";
  }
  if (!chosen)
    return std::unexpected("Unable to resolve native capture target from source_id=" + debug_text(request.source_id) +
                           " monitor_index=" + debug_text(request.monitor_index));
  return ResolvedCaptureMapping{chosen->source, chosen->match_strategy, std::move(selection), chosen->display_id};
}

std::expected<NativeDisplayTarget, std::string> resolve_native_display_target(
    const std::optional<std::string>& source_id, std::optional<std::uint32_t> monitor_index, ScreenCapture& sc) {
  auto report = sources::build_screencapturekit_source_report(sc);
  if (!report) return std::unexpected(report.error());
  NativeCaptureSmokeTestRequest request;
  request.source_id = source_id;
  request.monitor_index = monitor_index;
  auto resolved = resolve_requested_mapping(report->mappings, request);
  if (!resolved) return std::unexpected(resolved.error());
  const auto& s = resolved->source;
  return NativeDisplayTarget{s.id, s.name, resolved->match_strategy, s.monitor_index, s.x, s.y, s.width, s.height,
                             resolved->display_id};
}

}  // namespace capture::macos
