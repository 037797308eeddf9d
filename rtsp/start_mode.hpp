#pragma once
// The four ways an RTSP mirroring start brings the stream up on the media
// server, as backends of one interface (a player's video outputs are kept
// so): the start tries them in order with one loop, and the stop routines end
// what the one that came up runs, whichever it was.
#include "capture/publisher/native_h264_bridge.hpp"
#include "rtsp/ffmpeg_args.hpp"
#include "rtsp/mirror_config.hpp"
#include "rtsp/streaming_state.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace host {
class Host;
}

namespace publisher::legacy_rtsp {

using FfmpegSlot = std::shared_ptr<common::Poisonable<SharedChild>>;

// What a mode runs beside its ffmpeg: the publisher's thread, the H.264
// bridge or the raw-frame pump. The state holds it in its one mode slot.
class ModeRun {
 public:
  virtual ~ModeRun() = default;
  // Its name in the stop's log lines ("native video pump").
  virtual const char* what() const = 0;
  // Whether it still works; of account only for a mode without ffmpeg, whose
  // liveness it is.
  virtual bool running() = 0;
  // Blocking: ends its threads. Called once, from the stop routines.
  virtual std::expected<void, std::string> stop() = 0;
};

// One start of a mode: the request, and what the start has prepared.
struct ModeStart {
  host::Host& app;
  const std::string& rtsp_url;
  const MirrorConfig& config;  // as requested
  std::uint64_t session_id = 0;
  MirrorConfig told;           // as ffmpeg is told it (the pump's frame size)
  // ffmpeg's audio input, open before ffmpeg starts so nothing else can take
  // it, and the descriptor number ffmpeg reads it as.
  std::optional<native_h264_bridge::AudioInput> audio_input;
  std::optional<int> audio_fd;
  FfmpegSlot ffmpeg;           // the mode's ffmpeg, once it runs
};

struct ModeTexts {
  const char* tried;
  const char* warm_up;  // null: no warm-up
  std::chrono::milliseconds wait;
  const char* started;
  // Mode 0 tells the pages of its RTSP handshake before it starts; null for the others.
  const char* handshake_state = nullptr;
  const char* handshake_summary = nullptr;
  const char* handshake_detail = nullptr;
};

class StartMode {
 public:
  virtual ~StartMode() = default;
  virtual RtspVideoStartupMode mode() const = 0;
  virtual ModeTexts texts() const = 0;
  // Whether the mode publishes through an ffmpeg child, and feeds it on its
  // standard input. A mode with ffmpeg is up while its ffmpeg runs.
  virtual bool uses_ffmpeg() const = 0;
  virtual bool feeds_ffmpeg() const = 0;
  // Before the mode's ffmpeg starts (blocking); an error ends the whole start.
  virtual std::expected<void, std::string> prepare(ModeStart&) const { return {}; }
  // Its native half once its ffmpeg runs (blocking); nullptr when it has none.
  // An error lets the start go on to the next mode.
  virtual std::expected<std::shared_ptr<ModeRun>, std::string> start_native(ModeStart&) const = 0;
};

// Every mode, in the order a start tries them.
const std::vector<const StartMode*>& start_modes();
const StartMode& start_mode(RtspVideoStartupMode mode);

}  // namespace publisher::legacy_rtsp
