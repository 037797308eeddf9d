#pragma once
// The device sheet: 27 facts read over adb shell, one query at a time.
#include "common/outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace console {

struct DeviceDetails {
  std::string model, android_version, sdk_version, serial, resolution, density;
  std::string ram_total, ram_used, ram_free, storage_total, storage_used, storage_free;
  std::string cpu_hardware;
  std::uint64_t cpu_cores = 0;
  std::string cpu_arch, gpu_renderer, opengl_version, uptime;
  std::string network_type, network_ip, mac_wlan0, mac_eth0, wifi_ssid, wifi_rssi;
  std::string bluetooth_name, bluetooth_mac;
  bool bluetooth_enabled = false;
};

nlohmann::ordered_json to_json(const DeviceDetails& d);

// One shell query on the TV: the trimmed standard output, or nullopt when
// adb did not run or did not end with 0.
using ShellQuery = std::function<boost::asio::awaitable<std::optional<std::string>>(std::vector<std::string> args)>;

// Every step in order over the given query.
boost::asio::awaitable<DeviceDetails> read_device_details(ShellQuery query);

// Reading rules, visible for tests.
std::string size_text(std::uint64_t kib);
std::string grouped_size_text(std::string_view token);
std::optional<std::uint64_t> plain_number(std::string_view text);

// The command: queries "-s ip:port shell ..." through adb.
boost::asio::awaitable<common::Outcome> get_device_details(std::string ip, std::uint16_t port);

}  // namespace console
