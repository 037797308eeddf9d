#pragma once
// Feeds ffmpeg's two inputs in the "native_h264_publish" start mode: every
// encoded picture of the native H.264 stream into its standard input as
// Annex-B, and after each picture the waiting AAC packets of the system-audio
// stream, ADTS-framed, into ffmpeg's audio input: one end of a local socket
// pair ffmpeg was started with (it reads the other as "pipe:3"). One worker
// thread; it ends by itself when ffmpeg is gone.
#include "capture/publisher/native_h264_stream.hpp"
#include "common/poisoned.hpp"
#include "host/host.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace common::process {
class Child;
}

namespace publisher::native_h264_bridge {

// The RTSP state's ffmpeg slot: the bridge writes through the child in it.
using FfmpegChildSlot = common::Poisonable<std::shared_ptr<common::process::Child>>;

// How long one picture may wait for ffmpeg's standard input to take it; a
// child that reads nothing for that long ends the bridge.
inline constexpr std::chrono::milliseconds kVideoWriteTimeout{2000};

class AudioWriter;

struct NativeH264PublishBridgeRequest {
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> monitor_index;
  std::shared_ptr<AudioWriter> audio_input;  // our end of ffmpeg's audio input; absent: no audio
  std::uint32_t width = 1920, height = 1080, fps = 30, bitrate_kbps = 6000;
  std::uint32_t audio_sample_rate = 48000;  // raised to 8000
  std::uint32_t audio_bitrate_kbps = 128;   // raised to 32
  std::uint8_t audio_channels = 2;          // 0 becomes 1
};

// What the worker tells the handle about its end.
struct BridgeWorkerStatus {
  std::atomic<bool> finished{false};
  std::atomic<bool> panicked{false};
};

class NativeH264PublishBridgeHandle {
 public:
  NativeH264PublishBridgeHandle(native_h264_stream::NativeH264StreamReadyReport report,
                                std::shared_ptr<std::atomic<bool>> stop, std::thread worker,
                                std::shared_ptr<BridgeWorkerStatus> status);
  NativeH264PublishBridgeHandle(NativeH264PublishBridgeHandle&&) noexcept = default;
  NativeH264PublishBridgeHandle& operator=(NativeH264PublishBridgeHandle&&) = delete;
  ~NativeH264PublishBridgeHandle();  // shutdown(), result ignored

  const native_h264_stream::NativeH264StreamReadyReport& ready_report() const { return ready_report_; }
  // The worker has ended (by the stop flag or by itself).
  bool finished() const;

  // Sets the stop flag and joins the worker (once); "Native H264 publish
  // bridge thread panicked" when it ended by an exception.
  std::expected<void, std::string> shutdown();

 private:
  native_h264_stream::NativeH264StreamReadyReport ready_report_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> worker_;
  std::shared_ptr<BridgeWorkerStatus> status_;
};

// Blocking: up to both streams' start-up waits (2.2 s each).
std::expected<NativeH264PublishBridgeHandle, std::string> start_native_h264_publish_bridge(
    host::Host& app, std::shared_ptr<FfmpegChildSlot> ffmpeg_child, NativeH264PublishBridgeRequest request);

// [profile, sampling-frequency index, channel configuration] from an
// AudioSpecificConfig, or the reason it cannot be framed as ADTS.
std::expected<std::array<std::uint8_t, 3>, std::string> adts_config_from_asc(const std::vector<std::uint8_t>& asc);

// The 7-byte ADTS header (no CRC) and the payload.
std::expected<std::vector<std::uint8_t>, std::string> build_adts_frame(const std::array<std::uint8_t, 3>& config,
                                                                       const std::vector<std::uint8_t>& payload);

// One end of a connected local stream socket; writes give up after 150 ms.
class AudioWriter {
 public:
  explicit AudioWriter(int fd) : fd_(fd) {}
  AudioWriter(AudioWriter&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  AudioWriter& operator=(AudioWriter&& o) noexcept;
  ~AudioWriter();
  // The whole buffer, or the system's text.
  std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size);
  void shutdown_both();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// ffmpeg's audio input, made before ffmpeg starts: nothing else can take it,
// as another process could take a port between its check and ffmpeg's
// listen. `theirs` is handed to ffmpeg as descriptor kAudioInputFd (then
// closed here, so that ffmpeg sees the end when `ours` goes); `ours` is the
// bridge's writer. "Failed to open the audio input for ffmpeg: " and the
// cause otherwise.
inline constexpr int kAudioInputFd = 3;
struct AudioInput {
  AudioWriter ours{-1};
  AudioWriter theirs{-1};
};
std::expected<AudioInput, std::string> open_audio_input();

// Logs the text (Info, target of the bridge) and emits it as "ffmpeg-log".
void emit_runtime_log(host::Host& app, std::string_view message);

}  // namespace publisher::native_h264_bridge
