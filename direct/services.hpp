#pragma once
// The direct casting sender as the shell core sees it; "not available yet"
// until the subsystem lands.
#include "common/outcome.hpp"
#include "host/host.hpp"
#include "rtsp/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace direct {

using boost::asio::awaitable;
using common::Outcome;
using publisher::legacy_rtsp::StreamingState;

struct DirectStart {
  nlohmann::json config;
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> monitor_index;
  std::optional<std::uint64_t> monitor_handle;
  std::optional<std::int32_t> crop_x, crop_y;
  std::optional<std::uint32_t> crop_w, crop_h;
};

awaitable<Outcome> relaunch_direct_streaming(std::string host, std::optional<std::uint16_t> device_port,
                                             std::string device_name);
awaitable<Outcome> start_direct_streaming(core::Host& app, StreamingState& state, DirectStart request);
awaitable<Outcome> stop_direct_streaming(core::Host& app, StreamingState& state);
awaitable<Outcome> update_direct_fit_mode(StreamingState& state, std::string fit_mode);

}  // namespace direct
