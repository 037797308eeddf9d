#pragma once
// The virtual audio device through which mirroring takes the system audio:
// a PulseAudio null sink named "BlackHole_2ch" and described "BlackHole 2ch",
// whose monitor the page captures once the user makes it the default output.
// Installing loads the sink's module, removing unloads it, and the checks
// read pactl's lists. pactl runs as the user, found on PATH, by argv.
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace capture::audio_driver {

inline constexpr const char* kSinkName = "BlackHole_2ch";
inline constexpr const char* kDeviceName = "BlackHole 2ch";
inline constexpr const char* kDeviceWord = "BlackHole";

// A source (the sink's monitor or any input) mentions "BlackHole".
boost::asio::awaitable<bool> blackhole_visible();
// The sink is loaded.
boost::asio::awaitable<bool> check_blackhole_driver_installed();
// true, or the error text; never false.
boost::asio::awaitable<std::expected<bool, std::string>> install_blackhole(bool force);
boost::asio::awaitable<std::expected<bool, std::string>> uninstall_audio_driver();
boost::asio::awaitable<std::expected<bool, std::string>> check_is_blackhole_default_output();

}  // namespace capture::audio_driver
