#pragma once
// The managed state of the sending paths: the running pieces of an RTSP
// session, its histories, session counter and start guard, and the two slots
// of the direct sender. Every field has its own lock; no code holds two.
#include "common/poisoned.hpp"
#include "common/task_group.hpp"
#include "rtsp/events.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace common::process {
class Child;
}
namespace direct {
class VideoChannelProducer;
class DirectMediaPipeline;
}

namespace publisher::legacy_rtsp {

class ModeRun;

// A child of the RTSP path. Its slot (to kill it) and its log forwarder (to
// wait for it and read its output) share the one handle.
using SharedChild = std::shared_ptr<common::process::Child>;

// The pieces that other parts of the path define are held by shared pointer,
// so the record needs only their names.
struct StreamingState {
  std::shared_ptr<common::Poisonable<SharedChild>> ffmpeg_child = std::make_shared<common::Poisonable<SharedChild>>();
  common::Poisonable<SharedChild> media_server_child;
  // What the start mode that came up runs beside ffmpeg (rtsp/start_mode.hpp).
  common::Poisonable<std::shared_ptr<ModeRun>> mode_run;
  // The direct sender's; the RTSP code never touches them.
  common::Poisonable<std::shared_ptr<direct::VideoChannelProducer>> direct_video_producer;
  common::Poisonable<std::shared_ptr<direct::DirectMediaPipeline>> direct_media_pipeline;
  common::Poisonable<std::optional<std::string>> active_backend;
  std::atomic<std::uint64_t> session_counter{0};
  common::Poisonable<std::deque<std::string>> recent_logs;
  common::Poisonable<std::deque<RtspSenderStateEvent>> sender_state_history;
  common::Poisonable<std::deque<RtspRuntimeStatsEvent>> runtime_stats_history;
  common::Poisonable<std::deque<RtspStartupStageEvent>> startup_stage_history;
  std::atomic<bool> start_in_progress{false};
  // Raised by every stop of mirroring: a start that sees it change gives up
  // and ends what it holds, so no child outlives the stop.
  std::atomic<std::uint64_t> stop_generation{0};
  // The children's log forwarders; shared with the service that ends and
  // waits for them at quit.
  std::shared_ptr<common::TaskGroup> tasks = std::make_shared<common::TaskGroup>();
};

}  // namespace publisher::legacy_rtsp
