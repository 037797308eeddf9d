#pragma once
// The TV console over ADB as the shell core's command table reaches it.
#include "common/outcome.hpp"
#include "console/recording.hpp"
#include "host/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace console {

using boost::asio::awaitable;
using common::Outcome;

awaitable<Outcome> capture_screenshot(host::Host& app, std::string device_id, std::string save_path);
awaitable<Outcome> connect_adb(host::Host& app, std::string ip, std::uint16_t port);
awaitable<Outcome> execute_adb_command(host::Host& app, std::vector<std::string> args);
awaitable<Outcome> get_device_details(host::Host& app, std::string ip, std::uint16_t port);
awaitable<Outcome> get_screen_preview(host::Host& app, std::string device_id);
awaitable<Outcome> install_apk(host::Host& app, std::string device_id, std::string apk_path);
awaitable<Outcome> scan_local_network();
awaitable<Outcome> start_screen_recording(host::Host& app, ScreenRecordState& state, std::string device_id,
                                          std::optional<std::string> size, std::optional<std::uint32_t> bit_rate,
                                          std::optional<std::uint32_t> time_limit);
awaitable<Outcome> stop_screen_recording(host::Host& app, ScreenRecordState& state, std::string device_id,
                                         std::string save_path);

}  // namespace console
