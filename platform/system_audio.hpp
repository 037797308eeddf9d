#pragma once
// System-audio capture as the capture layer's audio stream expects it: a
// stream that hands the handler sample buffers (a frame count, a
// presentation time and a list of audio buffers) from the capture's own
// thread. On Linux the stream records the default output's monitor from
// PulseAudio; tests hand in buffers of their own.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::system_audio {

struct AudioBuffer {
  std::uint32_t channels = 0;
  const std::uint8_t* data = nullptr;  // may be null
  std::uint32_t size = 0;              // bytes
};

struct SampleTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

struct SampleBuffer {
  std::int64_t num_samples = 0;
  SampleTime pts;
  // Absent: the buffer carried no audio buffer list.
  std::optional<std::vector<AudioBuffer>> buffers;
};

using SampleHandler = std::function<void(const SampleBuffer&)>;

struct StreamConfig {
  std::uint32_t sample_rate = 48000;
  std::uint32_t channels = 2;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;  // stops a running capture
  virtual std::expected<void, std::string> start() = 0;
  // Returns once the handler will not be called again.
  virtual std::expected<void, std::string> stop() = 0;
};

class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;
  virtual std::expected<std::unique_ptr<CaptureStream>, std::string> create_stream(const StreamConfig& config,
                                                                                  SampleHandler handler) = 0;
};

// PulseAudio (or PipeWire's PulseAudio server) named by the usual client
// settings; records "@DEFAULT_MONITOR@" as interleaved f32 at the asked rate.
SystemAudioCapture& pulse();

}  // namespace platform::system_audio
