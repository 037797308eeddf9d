#pragma once
// The three channel producers of a direct session (video, audio, control):
// each owns its running switch and its task on the async runtime; video and
// audio also own the sending end of their frame queue.
#include "common/channel.hpp"
#include "common/task.hpp"
#include "direct/session.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace direct {

// A boolean under its own lock, shared between a producer and its tasks.
class RunningSwitch {
 public:
  bool get() const {
    std::lock_guard l(m_);
    return v_;
  }
  void set(bool v) {
    std::lock_guard l(m_);
    v_ = v;
  }
  // Sets it and tells whether it was set already.
  bool exchange(bool v) {
    std::lock_guard l(m_);
    return std::exchange(v_, v);
  }

 private:
  mutable std::mutex m_;
  bool v_ = false;
};
using Running = std::shared_ptr<RunningSwitch>;

struct VideoPacket {
  std::vector<std::uint8_t> payload;
  std::uint64_t pts = 0;
  bool key_frame = false;
  Instant enqueued{};
};

struct AudioPacket {
  std::vector<std::uint8_t> payload;
  std::uint64_t pts = 0;  // microseconds
  bool config = false;
};

inline constexpr const char* kQueueFullReason = "backend_queue_full";

// Set when the stream on a video connection has a gap; only a key frame
// clears it. Shared by every video task, as the frames' decoder is one TV.
extern std::atomic<bool> DROP_UNTIL_KEYFRAME;

// Timings of the channel tasks; tests shorten the ones they wait for.
struct ChannelTimings {
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds retry_pause{500};
  std::chrono::milliseconds audio_delay{1600};
};
extern ChannelTimings g_channel_timings;

class VideoChannelProducer {
 public:
  VideoChannelProducer(std::string host, std::uint16_t port);
  VideoChannelProducer(const VideoChannelProducer&) = delete;
  VideoChannelProducer& operator=(const VideoChannelProducer&) = delete;

  void start(std::optional<AbrState> abr, StatsHandle stats, host::Host& app);
  void stop();

  bool running() const { return running_->get(); }
  // The feeder's end of the queue (empty before start and after stop).
  common::Sender<VideoPacket> frame_tx() const;
  common::TaskHandle task() const;
  const std::optional<AbrState>& abr() const { return abr_; }
  const StatsHandle& stats() const { return stats_; }

 private:
  std::string host_;
  Running running_ = std::make_shared<RunningSwitch>();
  mutable std::mutex m_;  // start holds it for its whole body
  common::Sender<VideoPacket> frame_tx_;
  common::TaskHandle task_;
  std::optional<AbrState> abr_;
  StatsHandle stats_;
  std::uint16_t port_;
};

class AudioChannelProducer {
 public:
  AudioChannelProducer(std::string host, std::uint16_t port);
  AudioChannelProducer(const AudioChannelProducer&) = delete;
  AudioChannelProducer& operator=(const AudioChannelProducer&) = delete;
  ~AudioChannelProducer() { stop(); }

  void start(StatsHandle stats, host::Host& app);
  void stop();

  bool running() const { return running_->get(); }
  common::Sender<AudioPacket> frame_tx() const;
  common::TaskHandle task() const;
  const StatsHandle& stats() const { return stats_; }

 private:
  std::string host_;
  Running running_ = std::make_shared<RunningSwitch>();
  mutable std::mutex m_;
  common::Sender<AudioPacket> frame_tx_;
  common::TaskHandle task_;
  StatsHandle stats_;
  std::uint16_t port_;
};

class ControlChannelProducer {
 public:
  ControlChannelProducer(std::string host, std::uint16_t port);
  ControlChannelProducer(const ControlChannelProducer&) = delete;
  ControlChannelProducer& operator=(const ControlChannelProducer&) = delete;
  ~ControlChannelProducer() { stop(); }

  // `session_id` is appended to HELLO (our receiver checks it); empty leaves it out.
  void start(VideoParams video, bool audio_enabled, AbrState abr, StatsHandle stats, host::Host& app,
             std::string session_id = {});
  void stop();

  bool running() const { return running_->get(); }
  // Every task this producer started (control tasks and their readers),
  // ended ones included, for waiting until all have ended.
  std::vector<common::TaskHandle> tasks() const;
  std::size_t live_task_count() const {
    std::lock_guard l(m_);
    return tasks_.size();
  }
  const StatsHandle& stats() const { return stats_; }

  struct Shared;  // what a control task shares with its producer

 private:
  std::string host_;
  mutable std::mutex m_;
  std::vector<common::TaskHandle> tasks_;  // cancelled by the next stop
  std::vector<common::TaskHandle> every_;
  std::vector<std::shared_ptr<Shared>> shared_;
  Running running_ = std::make_shared<RunningSwitch>();
  StatsHandle stats_;
  std::uint16_t port_;
};

// The HELLO text of the sending role.
std::string build_hello(const VideoParams& video, bool audio_enabled, const std::string& session_id);

// Routing of queued control texts: true for the UDP side channel.
bool goes_by_udp(std::string_view text);

// "PONG|t=..|pt=.." for a "PING|t=" text; nothing for other texts.
std::optional<std::string> pong_for(std::string_view text);

// Waits (without blocking a thread) until every handle has finished, at most `limit`.
boost::asio::awaitable<bool> wait_finished(std::vector<common::TaskHandle> tasks, std::chrono::milliseconds limit);

}  // namespace direct
