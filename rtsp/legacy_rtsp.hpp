#pragma once
// The sender half of an RTSP mirroring start: the media server, then the
// four start modes (rtsp/start_mode.hpp) tried in order until one comes up;
// and the stop routines that every start, failed mode and stop go through.
#include "common/poisoned.hpp"
#include "rtsp/ffmpeg_args.hpp"
#include "rtsp/mirror_config.hpp"
#include "rtsp/start_mode.hpp"
#include "rtsp/streaming_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace host {
class Host;
}

namespace publisher::native_rtsp_publisher {
class NativeRtspPublishHandle;
}
namespace publisher::native_h264_bridge {
class NativeH264PublishBridgeHandle;
class AudioWriter;
}

namespace publisher::legacy_rtsp {

using NativeRtspPublishHandle = native_rtsp_publisher::NativeRtspPublishHandle;
using NativeH264PublishBridgeHandle = native_h264_bridge::NativeH264PublishBridgeHandle;
// Our end of ffmpeg's audio input (absent: no audio).
using AudioInputWriter = std::shared_ptr<native_h264_bridge::AudioWriter>;

// A start that a stop overtook ends with this text.
inline constexpr const char* kStartCancelled = "RTSP startup cancelled: mirroring was stopped";

// The raw-frame pump of mode "native_rawvideo_bridge". stop_and_join stops
// it and reports how it ended; dropping the handle without it stops and
// joins the thread too.
class NativeVideoPumpHandle {
 public:
  NativeVideoPumpHandle(std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<std::atomic<bool>> finished,
                        std::shared_ptr<std::atomic<bool>> panicked, std::thread thread);
  ~NativeVideoPumpHandle();
  bool running() const { return !finished_->load(); }
  // "Native video pump thread panicked" when the thread ended by an exception.
  std::expected<void, std::string> stop_and_join();

 private:
  std::shared_ptr<std::atomic<bool>> stop_flag_, finished_, panicked_;
  std::optional<std::thread> join_handle_;
};

// The native halves of modes 0 to 2 and how their handles stop and report
// that they still run. The application's come from the native publisher,
// bridge and pump; tests put stand-ins in their place.
struct NativeModes {
  std::function<std::expected<std::shared_ptr<NativeRtspPublishHandle>, std::string>(
      host::Host&, const std::string& rtsp_url, const MirrorConfig&, std::uint64_t session_id)>
      start_rtsp_publisher;
  std::function<std::expected<void, std::string>(NativeRtspPublishHandle&)> stop_rtsp_publisher;
  std::function<bool(NativeRtspPublishHandle&)> rtsp_publisher_running;

  std::function<std::expected<std::shared_ptr<NativeH264PublishBridgeHandle>, std::string>(
      host::Host&, FfmpegSlot, const MirrorConfig&, AudioInputWriter audio_input)>
      start_h264_pump;
  std::function<std::expected<void, std::string>(NativeH264PublishBridgeHandle&)> stop_h264_bridge;

  std::function<std::expected<std::shared_ptr<NativeVideoPumpHandle>, std::string>(host::Host&, FfmpegSlot,
                                                                                    const MirrorConfig&)>
      start_video_pump;

  // Whether native capture may serve this request (else only ffmpeg's own).
  std::function<std::expected<void, std::string>(const MirrorConfig&)> validate_input;
  // ffmpeg's command line for a mode (program name first); audio_fd is the
  // descriptor ffmpeg reads its audio from, when it has one.
  std::function<std::vector<std::string>(RtspVideoStartupMode, const std::string& rtsp_url, const MirrorConfig&,
                                         std::optional<int> audio_fd)>
      ffmpeg_command;
  // The media server's program.
  std::function<std::string()> media_server_program;
};
NativeModes& native_modes();

std::string started_message(RtspVideoStartupMode mode);

boost::asio::awaitable<std::expected<void, std::string>> start_legacy_rtsp_mirroring(host::Host& app,
                                                                                     StreamingState& state,
                                                                                     std::string rtsp_url,
                                                                                     MirrorConfig config);
boost::asio::awaitable<std::expected<void, std::string>> wait_for_rtsp_listener(std::uint16_t port);

// Blocking: they kill children and join threads. Neither holds a slot's
// lock while it does so.
std::expected<void, std::string> stop_ffmpeg_and_native_pumps(StreamingState& state);
std::expected<void, std::string> stop_existing_processes(StreamingState& state);

std::expected<void, std::string> validate_native_video_input(const MirrorConfig& config);
// The publish client's request of mode 0, then its start (blocking).
std::expected<std::shared_ptr<NativeRtspPublishHandle>, std::string> start_native_rtsp_publisher(
    host::Host& app, const std::string& rtsp_url, const MirrorConfig& config, std::uint64_t session_id);
// Mode 2: resolves the display, starts the pump thread and waits up to 1.8 s
// for its first frame in ffmpeg (blocking).
std::expected<std::shared_ptr<NativeVideoPumpHandle>, std::string> start_native_video_pump(host::Host& app,
                                                                                           FfmpegSlot ffmpeg,
                                                                                           const MirrorConfig& config);

// The program the sidecar name "ffmpeg" stands for: beside the executable,
// else the one on PATH.
std::string ffmpeg_program();

// Request values of the native modes: size at least 1 (1920x1080 when absent),
// frame rate within 1..25 (25), bitrate text read as kbit/s (6000), at least 1.
std::uint32_t native_width(const MirrorConfig& c);
std::uint32_t native_height(const MirrorConfig& c);
std::uint32_t native_fps(const MirrorConfig& c);
std::uint32_t native_bitrate_kbps(const MirrorConfig& c);

}  // namespace publisher::legacy_rtsp
