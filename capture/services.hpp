#pragma once
// Native screen and audio capture as the shell core's command table reaches
// it. The audio-device commands run pactl, so they are asynchronous: the
// main thread never waits on a child.
#include "common/outcome.hpp"
#include "host/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace capture {

using boost::asio::awaitable;
using common::Outcome;

awaitable<Outcome> check_and_install_audio_driver(host::Host& app);
awaitable<Outcome> reinstall_audio_driver(host::Host& app);
awaitable<Outcome> check_blackhole_device_visible();
awaitable<Outcome> check_blackhole_driver_installed();
awaitable<Outcome> check_is_blackhole_default_output();
awaitable<Outcome> uninstall_audio_driver();
Outcome list_native_capture_sources();
Outcome probe_native_capture_backend();
awaitable<Outcome> debug_video_source_mapping();
awaitable<Outcome> get_source_app_icon(std::string source_id);
awaitable<Outcome> get_thumbnail(std::string source_id);
awaitable<Outcome> get_video_sources();
awaitable<Outcome> run_native_capture_smoke_test(nlohmann::json request);

}  // namespace capture
