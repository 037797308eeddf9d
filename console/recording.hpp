#pragma once
// Screen recording with the TV's screenrecord: one adb child at a time, held
// in the managed state from start to stop. The state is the console's only
// one, so it also holds what the console leaves running after a command has
// answered.
#include "common/outcome.hpp"
#include "common/process.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace console {

struct ScreenRecordState {
  std::mutex mutex;
  std::optional<common::process::Child> child;  // the adb running the recorder
  // A preview's clean-up on the TV; shared with the service that ends and
  // waits for it at quit.
  std::shared_ptr<common::TaskGroup> tasks = std::make_shared<common::TaskGroup>();
};

// The adb arguments of a recording; the size has been checked already.
std::vector<std::string> recording_args(const std::string& device_id, const std::optional<std::string>& size,
                                        std::optional<std::uint32_t> bit_rate_mbps,
                                        std::optional<std::uint32_t> time_limit);

boost::asio::awaitable<common::Outcome> start_screen_recording(ScreenRecordState& state, std::string device_id,
                                                               std::optional<std::string> size,
                                                               std::optional<std::uint32_t> bit_rate,
                                                               std::optional<std::uint32_t> time_limit);
boost::asio::awaitable<common::Outcome> stop_screen_recording(ScreenRecordState& state, std::string device_id,
                                                              std::string save_path);
// Quit: ends the adb child of a recording that runs and reaps it; the
// recording is not pulled.
boost::asio::awaitable<void> end_screen_recording(ScreenRecordState& state);

}  // namespace console
