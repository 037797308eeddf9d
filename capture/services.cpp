#include "capture/services.hpp"

#include "capture/audio_driver.hpp"
#include "capture/macos.hpp"
#include "capture/sources.hpp"
#include "common/json_text.hpp"
#include "discovery/blocking.hpp"

#include <nlohmann/json.hpp>

namespace capture {

namespace {

Outcome answer(const std::expected<bool, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return nlohmann::json(*r);
}

}  // namespace

// No package and no administrator step here: the device is a sink of the
// user's own sound server, so the application handle is not needed.
awaitable<Outcome> check_and_install_audio_driver(host::Host&) {
  auto r = co_await audio_driver::install_blackhole(false);
  co_return answer(r);
}
awaitable<Outcome> reinstall_audio_driver(host::Host&) {
  auto r = co_await audio_driver::install_blackhole(true);
  co_return answer(r);
}
awaitable<Outcome> uninstall_audio_driver() {
  auto r = co_await audio_driver::uninstall_audio_driver();
  co_return answer(r);
}
awaitable<Outcome> check_blackhole_device_visible() {
  const bool visible = co_await audio_driver::blackhole_visible();
  co_return nlohmann::json(visible);
}
awaitable<Outcome> check_blackhole_driver_installed() {
  const bool installed = co_await audio_driver::check_blackhole_driver_installed();
  co_return nlohmann::json(installed);
}
awaitable<Outcome> check_is_blackhole_default_output() {
  auto r = co_await audio_driver::check_is_blackhole_default_output();
  co_return answer(r);
}

Outcome list_native_capture_sources() {
  auto snapshot = macos::list_native_capture_sources();
  if (!snapshot) return std::unexpected(snapshot.error());
  return common::json_text(macos::to_json(*snapshot));
}

Outcome probe_native_capture_backend() {
  auto probe = macos::probe_native_capture_backend();
  if (!probe) return std::unexpected(probe.error());
  return common::json_text(macos::to_json(*probe));
}

awaitable<Outcome> debug_video_source_mapping() {
  auto report = sources::build_screencapturekit_source_report();
  if (!report) co_return std::unexpected(report.error());
  co_return common::json_text(sources::to_json(*report));
}

awaitable<Outcome> get_source_app_icon(std::string source_id) {
  auto icon = sources::get_source_app_icon(source_id);
  if (!icon) co_return std::unexpected(icon.error());
  co_return *icon ? nlohmann::json(**icon) : nlohmann::json(nullptr);
}

awaitable<Outcome> get_thumbnail(std::string source_id) {
  // The grab may take long: off the runtime's workers. Started outside the
  // co_await expression (GCC 12 destroys its temporaries twice).
  auto pending = discovery::run_blocking([id = std::move(source_id)] { return sources::capture_source_image(id); });
  auto captured = co_await std::move(pending);
  if (!captured) co_return std::unexpected(captured.error());
  if (!*captured) co_return std::unexpected(captured->error());
  if (!**captured) co_return nlohmann::json(nullptr);
  auto text = sources::thumbnail_base64(***captured);
  if (!text) co_return std::unexpected(text.error());
  co_return nlohmann::json(*text);
}

awaitable<Outcome> get_video_sources() { co_return common::json_text(sources::to_json(sources::get_video_sources())); }

awaitable<Outcome> run_native_capture_smoke_test(nlohmann::json request) {
  auto parsed = macos::parse_smoke_test_request(request);
  if (!parsed) co_return std::unexpected(parsed.error());
  auto result = co_await macos::run_native_capture_smoke_test(std::move(*parsed));
  if (!result) co_return std::unexpected(result.error());
  co_return common::json_text(macos::to_json(*result));
}

}  // namespace capture
