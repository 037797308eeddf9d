#pragma once
// The native H.264 stream: one display grabbed from the X server (cursor
// drawn in), encoded as real-time Constrained Baseline H.264, handed to one
// consumer as access units numbered from 0 over a queue of two; a full queue
// drops the newest frame and counts it. Start returns once the first key
// frame is queued (at most 2.2 s) with a report of what is captured and how
// the encoder is set up.
#include "capture/publisher/h264.hpp"
#include "common/bounded_channel.hpp"
#include "platform/screen_capture.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace publisher::native_h264_stream {

inline constexpr std::size_t kQueueCapacity = 2;
inline constexpr const char* kProfile = "H264_Baseline_AutoLevel";

struct NativeH264StreamRequest {
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> monitor_index;
  std::uint32_t width = 1920;  // 0 becomes 1 (each of the four)
  std::uint32_t height = 1080;
  std::uint32_t fps = 30;
  std::uint32_t bitrate_kbps = 6000;
};

struct NativeH264StreamReadyReport {
  std::optional<std::uint64_t> first_keyframe_seq;
  std::string source_id;
  std::string source_name;
  std::string strategy;
  std::string profile = kProfile;
  std::string properties;  // EncoderPropertyReport::summary()
  std::optional<std::uint32_t> monitor_index;
  std::size_t queue_capacity = kQueueCapacity;
  std::size_t dropped_before_ready = 0;
  std::uint32_t display_id = 0;
  std::uint32_t width = 0, height = 0, fps = 0, bitrate_kbps = 0;
  std::uint32_t keyint = 0;
  bool session_created = false;
  bool session_prepared = false;
  bool realtime = true;
  bool frame_reordering = false;

  NativeH264StreamReadyReport clone() const { return *this; }
};

struct NativeEncodedFrame {
  std::optional<std::uint64_t> pts_ns;  // on the capture clock (steady clock)
  h264::H264AccessUnit access_unit;
  std::uint64_t sequence = 0;  // counted before the queue is tried: drops leave gaps
};

// How the encoder was configured: one entry per setting, accepted or refused.
struct EncoderPropertyReport {
  std::vector<std::string> applied;
  std::vector<std::string> rejected;
  std::string profile = kProfile;
  std::uint32_t keyframe_interval = 1;
  std::uint32_t bitrate_bps = 1;
  bool realtime = true;
  bool frame_reordering = false;

  std::string summary() const;
};

// State the handle shares with the stream thread.
struct StreamShared {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> dropped_frames{0};
  std::atomic<bool> worker_panicked{false};
};

class NativeH264StreamHandle {
 public:
  NativeH264StreamHandle(NativeH264StreamReadyReport report, std::shared_ptr<StreamShared> shared, std::thread worker,
                         common::ChannelReceiver<NativeEncodedFrame> receiver);
  NativeH264StreamHandle(NativeH264StreamHandle&&) noexcept = default;
  NativeH264StreamHandle& operator=(NativeH264StreamHandle&&) = delete;
  ~NativeH264StreamHandle();  // shutdown(), result ignored

  const NativeH264StreamReadyReport& ready_report() const { return ready_report_; }

  // The frame queue's receiving end (one consumer). Disconnected once the
  // stream thread has ended and the queued frames are taken.
  common::ChannelReceiver<NativeEncodedFrame>& receiver() { return receiver_; }
  std::expected<NativeEncodedFrame, common::RecvError> recv_timeout(std::chrono::milliseconds timeout) {
    return receiver_.recv_timeout(timeout);
  }

  // Frames dropped so far because the queue was full.
  std::uint64_t dropped_frames() const { return shared_ ? shared_->dropped_frames.load() : 0; }

  // Sets the stop flag and joins the stream thread (once); "Native H264
  // stream thread panicked" when it ended by an exception. Queued frames stay
  // readable until the handle goes.
  std::expected<void, std::string> shutdown();

 private:
  NativeH264StreamReadyReport ready_report_;
  std::shared_ptr<StreamShared> shared_;
  std::optional<std::thread> worker_;
  common::ChannelReceiver<NativeEncodedFrame> receiver_;
};

namespace macos_stream {

// Blocks up to 2.2 s (plus joining the thread on failure); never call it on
// an async worker. Errors are the texts the consumer reports as they are.
std::expected<NativeH264StreamHandle, std::string> start_native_h264_stream(
    NativeH264StreamRequest request, platform::screen_capture::ScreenCapture& screens = platform::screen_capture::x11());

// The encoder settings for fps and bitrate (exposed for tests).
EncoderPropertyReport planned_properties(std::uint32_t fps, std::uint32_t bitrate_kbps);

}  // namespace macos_stream

using macos_stream::start_native_h264_stream;

}  // namespace publisher::native_h264_stream
