#include "capture/services.hpp"

namespace capture {

using common::not_available;

Outcome check_and_install_audio_driver(core::Host&) { return not_available("check_and_install_audio_driver"); }
Outcome check_blackhole_device_visible() { return not_available("check_blackhole_device_visible"); }
Outcome check_blackhole_driver_installed() { return not_available("check_blackhole_driver_installed"); }
Outcome check_is_blackhole_default_output() { return not_available("check_is_blackhole_default_output"); }
Outcome list_native_capture_sources() { return not_available("list_native_capture_sources"); }
Outcome probe_native_capture_backend() { return not_available("probe_native_capture_backend"); }
Outcome uninstall_audio_driver() { return not_available("uninstall_audio_driver"); }
awaitable<Outcome> debug_video_source_mapping() { co_return not_available("debug_video_source_mapping"); }
awaitable<Outcome> get_source_app_icon(std::string) { co_return not_available("get_source_app_icon"); }
awaitable<Outcome> get_thumbnail(std::string) { co_return not_available("get_thumbnail"); }
awaitable<Outcome> get_video_sources() { co_return not_available("get_video_sources"); }
awaitable<Outcome> run_native_capture_smoke_test(nlohmann::json) {
  co_return not_available("run_native_capture_smoke_test");
}

}  // namespace capture
