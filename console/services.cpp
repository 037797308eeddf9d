#include "console/services.hpp"

namespace console {

using common::not_available;

awaitable<Outcome> capture_screenshot(core::Host&, std::string, std::string) {
  co_return not_available("capture_screenshot");
}
awaitable<Outcome> connect_adb(core::Host&, std::string, std::uint16_t) { co_return not_available("connect_adb"); }
awaitable<Outcome> execute_adb_command(core::Host&, std::vector<std::string>) {
  co_return not_available("execute_adb_command");
}
awaitable<Outcome> get_device_details(core::Host&, std::string, std::uint16_t) {
  co_return not_available("get_device_details");
}
awaitable<Outcome> get_screen_preview(core::Host&, std::string) { co_return not_available("get_screen_preview"); }
awaitable<Outcome> install_apk(core::Host&, std::string, std::string) { co_return not_available("install_apk"); }
awaitable<Outcome> scan_local_network() { co_return not_available("scan_local_network"); }
awaitable<Outcome> start_screen_recording(core::Host&, ScreenRecordState&, std::string, std::optional<std::string>,
                                          std::optional<std::uint32_t>, std::optional<std::uint32_t>) {
  co_return not_available("start_screen_recording");
}
awaitable<Outcome> stop_screen_recording(core::Host&, ScreenRecordState&, std::string, std::string) {
  co_return not_available("stop_screen_recording");
}

}  // namespace console
