#pragma once
// The interface's steady clock: "frame-tick" events at a fixed rate between
// start_frame_tick and stop_frame_tick. At most one loop emits at a time.
#include "common/outcome.hpp"
#include "common/task_group.hpp"
#include "core/host.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace core {

struct FrameTickState {
  std::mutex mutex;
  // The run flag of the current loop; each loop keeps its own reference.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // The loops; shared with the service that ends them at quit.
  std::shared_ptr<common::TaskGroup> loops = std::make_shared<common::TaskGroup>();
};

// 1000 / max(fps, 1) ms in integer division; 0 for rates above 1000, which the
// loop raises to 1 ms.
std::uint32_t frame_tick_interval_ms(std::uint32_t fps);

common::Outcome start_frame_tick(Host& app, FrameTickState& state, std::uint32_t fps);
common::Outcome stop_frame_tick(FrameTickState& state);

}  // namespace core
