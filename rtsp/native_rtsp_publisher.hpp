#pragma once
// Start mode "native_rtsp_publish": the native H.264 screen stream (and the
// system-audio AAC stream when asked) published to the media server by our
// own RTSP client on one thread, without any child process. The start
// returns once the handshake is done and the first frame is out; the handle
// stops the thread.
#include "capture/publisher/native_h264_stream.hpp"
#include "capture/publisher/native_system_audio_stream.hpp"
#include "rtsp/events.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace host {
class Host;
}

namespace publisher::native_rtsp_publisher {

inline constexpr const char* kBackend = "native_rtsp_publish";
inline constexpr const char* kLogTarget = "quorvane_desktop::publisher::native_rtsp_publisher";

struct NativeRtspPublishConfig {
  std::string publish_url;
  std::optional<std::string> source_id;
  std::optional<std::uint32_t> monitor_index;
  std::uint64_t session_id = 0;
  std::uint32_t width = 1920, height = 1080, fps = 25, bitrate_kbps = 6000;
  std::uint32_t audio_sample_rate = 48000;
  std::uint32_t audio_bitrate_kbps = 128;
  bool audio_enabled = false;
  std::uint8_t audio_channels = 1;
};

// Where the capture streams come from: the native ones in the application;
// tests and the benchmark feed recorded files through the same handles.
struct CaptureStarters {
  std::function<std::expected<native_h264_stream::NativeH264StreamHandle, std::string>(
      native_h264_stream::NativeH264StreamRequest)>
      video;
  std::function<std::expected<native_system_audio_stream::NativeSystemAudioStreamHandle, std::string>(
      native_system_audio_stream::NativeSystemAudioStreamRequest)>
      audio;
};
CaptureStarters native_capture_starters();

class NativeRtspPublishHandle {
 public:
  NativeRtspPublishHandle(native_h264_stream::NativeH264StreamReadyReport report,
                          std::shared_ptr<std::atomic<bool>> stop_flag, std::shared_ptr<std::atomic<bool>> panicked,
                          std::thread thread, std::shared_ptr<std::atomic<bool>> finished = nullptr);
  NativeRtspPublishHandle(NativeRtspPublishHandle&& other) noexcept;
  NativeRtspPublishHandle& operator=(NativeRtspPublishHandle&&) = delete;
  ~NativeRtspPublishHandle();  // shutdown(), result ignored

  const native_h264_stream::NativeH264StreamReadyReport& video_ready_report() const { return video_ready_report_; }
  // Sets the stop flag and joins the thread (first call only); "Native RTSP
  // publish thread panicked" when it ended by an exception.
  std::expected<void, std::string> shutdown();
  // The publisher thread has not ended (a failure ends it).
  bool running() const { return join_handle_ && !(finished_ && finished_->load()); }

 private:
  native_h264_stream::NativeH264StreamReadyReport video_ready_report_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::shared_ptr<std::atomic<bool>> panicked_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::optional<std::thread> join_handle_;
};

// Blocks for the capture start-ups plus at most 2.5 s (and a join after a
// failed start); never call it on an async worker.
std::expected<NativeRtspPublishHandle, std::string> start_native_rtsp_publish(host::Host& app,
                                                                              NativeRtspPublishConfig config);
std::expected<NativeRtspPublishHandle, std::string> start_native_rtsp_publish(host::Host& app,
                                                                              NativeRtspPublishConfig config,
                                                                              const CaptureStarters& starters);

// The publisher's emitters: history first, then the event; emission errors ignored.
void emit_runtime_log(host::Host& app, std::string_view line);
void emit_sender_state(host::Host& app, legacy_rtsp::RtspSenderStateEvent event);
void emit_runtime_stats(host::Host& app, legacy_rtsp::RtspRuntimeStatsEvent event);

}  // namespace publisher::native_rtsp_publisher
