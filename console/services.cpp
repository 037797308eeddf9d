#include "console/services.hpp"

#include "console/adb.hpp"
#include "console/capture.hpp"
#include "console/connect.hpp"
#include "console/details.hpp"
#include "console/scanner.hpp"

namespace console {

// The application handle is mostly not needed: adb is located from the
// executable and the environment, and the runtime comes with the calling
// coroutine.

awaitable<Outcome> capture_screenshot(host::Host&, std::string device_id, std::string save_path) {
  return console::capture_screenshot(std::move(device_id), std::move(save_path));
}
awaitable<Outcome> connect_adb(host::Host&, std::string ip, std::uint16_t port) {
  return console::connect_adb(std::move(ip), port);
}
awaitable<Outcome> execute_adb_command(host::Host&, std::vector<std::string> args) {
  return console::execute_adb_command(std::move(args));
}
awaitable<Outcome> get_device_details(host::Host&, std::string ip, std::uint16_t port) {
  return console::get_device_details(std::move(ip), port);
}
awaitable<Outcome> get_screen_preview(host::Host& app, std::string device_id) {
  return console::get_screen_preview(app.state<ScreenRecordState>().tasks, std::move(device_id));
}
awaitable<Outcome> install_apk(host::Host&, std::string device_id, std::string apk_path) {
  return console::install_apk(std::move(device_id), std::move(apk_path));
}
awaitable<Outcome> scan_local_network() { return scanner::scan_local_network(); }
awaitable<Outcome> start_screen_recording(host::Host&, ScreenRecordState& state, std::string device_id,
                                          std::optional<std::string> size, std::optional<std::uint32_t> bit_rate,
                                          std::optional<std::uint32_t> time_limit) {
  return console::start_screen_recording(state, std::move(device_id), std::move(size), bit_rate, time_limit);
}
awaitable<Outcome> stop_screen_recording(host::Host&, ScreenRecordState& state, std::string device_id,
                                         std::string save_path) {
  return console::stop_screen_recording(state, std::move(device_id), std::move(save_path));
}

}  // namespace console
