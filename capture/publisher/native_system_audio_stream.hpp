#pragma once
// The system-audio stream: what the machine plays, cut into 1024-frame
// packets of raw AAC-LC with presentation times, handed to one consumer over
// a queue of 24 whose hand-over waits for room (no packet is dropped). Start
// returns once packet 0 is queued, with the AudioSpecificConfig the consumer
// needs to describe the track.
#include "common/bounded_channel.hpp"
#include "platform/screen_capture.hpp"
#include "platform/system_audio.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace publisher::native_system_audio_stream {

inline constexpr std::size_t kQueueCapacity = 24;
inline constexpr std::uint32_t kFramesPerPacket = 1024;

struct NativeSystemAudioStreamRequest {
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> monitor_index;
  std::uint32_t sample_rate = 48000;
  std::uint32_t bitrate_kbps = 128;
  std::uint8_t channels = 2;
};

struct NativeSystemAudioReadyReport {
  std::string source_id;
  std::string source_name;
  std::string strategy;
  std::optional<std::uint32_t> monitor_index;
  std::uint32_t display_id = 0;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint32_t bitrate_kbps = 0;
  std::size_t queue_capacity = kQueueCapacity;
  std::optional<std::uint64_t> first_packet_seq;
  std::vector<std::uint8_t> audio_specific_config;
};

struct NativeEncodedAudioPacket {
  std::uint64_t sequence = 0;
  std::optional<std::uint64_t> pts_ns;
  std::vector<std::uint8_t> payload;  // one raw AAC-LC access unit
  std::uint32_t sample_count = kFramesPerPacket;
};

// Shared between the handle, the worker thread and the sample callback: the
// first failure, which the consumer reads once the queue runs dry.
struct StreamShared {
  std::atomic<bool> stop{false};
  std::mutex last_error_lock;
  std::optional<std::string> last_error;
  std::atomic<bool> worker_panicked{false};
  // Keeps the first failure only.
  void record(const std::string& text);
};

class NativeSystemAudioStreamHandle {
 public:
  NativeSystemAudioStreamHandle(NativeSystemAudioReadyReport report, std::shared_ptr<StreamShared> shared,
                                std::thread worker, common::ChannelReceiver<NativeEncodedAudioPacket> receiver);
  NativeSystemAudioStreamHandle(NativeSystemAudioStreamHandle&&) noexcept = default;
  NativeSystemAudioStreamHandle& operator=(NativeSystemAudioStreamHandle&&) = delete;
  ~NativeSystemAudioStreamHandle();

  const NativeSystemAudioReadyReport& ready_report() const { return ready_report_; }

  // A packet; nothing when the time-out passed; the recorded failure (or
  // the disconnection text) once the stream has ended and the queue is dry.
  std::expected<std::optional<NativeEncodedAudioPacket>, std::string> recv_timeout(std::chrono::milliseconds timeout);

  // Stops and joins the worker; completes even when nobody drains the queue.
  std::expected<void, std::string> shutdown();

 private:
  NativeSystemAudioReadyReport ready_report_;
  std::shared_ptr<StreamShared> shared_;
  std::optional<std::thread> worker_;
  common::ChannelReceiver<NativeEncodedAudioPacket> receiver_;
  friend std::expected<NativeSystemAudioStreamHandle, std::string> start_native_system_audio_stream(
      NativeSystemAudioStreamRequest, platform::screen_capture::ScreenCapture&, platform::system_audio::SystemAudioCapture&);
};

// Blocks at most 2.2 s (plus joining the worker on failure).
std::expected<NativeSystemAudioStreamHandle, std::string> start_native_system_audio_stream(
    NativeSystemAudioStreamRequest request,
    platform::screen_capture::ScreenCapture& screens = platform::screen_capture::x11(),
    platform::system_audio::SystemAudioCapture& audio = platform::system_audio::pulse());

// A sample buffer's audio as interleaved f32, frames x channels values: one
// buffer is interleaved already, several are one per channel.
std::expected<std::vector<float>, std::string> interleave_sample_buffer(const platform::system_audio::SampleBuffer& sample,
                                                                        std::uint32_t frames, std::uint8_t channels);

// One channel's buffer as frames f32 values (16-bit samples / 32767, floats
// copied).
std::expected<std::vector<float>, std::string> bytes_to_mono_f32(const std::uint8_t* bytes, std::size_t length,
                                                                 std::uint32_t frames, std::uint32_t bytes_per_sample);

}  // namespace publisher::native_system_audio_stream
