#pragma once
// The direct casting sender as the shell core sees it: start, stop,
// relaunch (the wake-up alone) and the fit mode of a running session.
#include "common/outcome.hpp"
#include "host/host.hpp"
#include "rtsp/services.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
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

// The media pipeline of a running session. Nothing in this build makes one;
// the stop and fit-mode commands use whatever the slot holds.
class DirectMediaPipeline {
 public:
  virtual ~DirectMediaPipeline() = default;
  virtual std::expected<void, std::string> stop() = 0;
  virtual std::expected<void, std::string> set_fit_mode(const std::string& fit_mode) = 0;
};

inline constexpr const char* kNoPipeline = "macOS 原生 Direct 直投管线尚未实现";

// The wake-up datagram to the TV's command ports; never fails.
awaitable<void> send_tidelink_wakeup(std::string host, std::optional<std::uint16_t> device_port,
                                     std::string device_name);
// The datagram's text.
std::string wakeup_datagram(const std::string& device_name);
std::vector<std::uint16_t> wakeup_ports(std::optional<std::uint16_t> device_port);

awaitable<Outcome> relaunch_direct_streaming(std::string host, std::optional<std::uint16_t> device_port,
                                             std::string device_name);
awaitable<Outcome> start_direct_streaming(host::Host& app, StreamingState& state, DirectStart request);
awaitable<Outcome> stop_direct_streaming(host::Host& app, StreamingState& state);
awaitable<Outcome> update_direct_fit_mode(StreamingState& state, std::string fit_mode);

}  // namespace direct
