#include "capture/publisher/native_h264_bridge.hpp"

#include "capture/macos.hpp"
#include "capture/publisher/native_system_audio_stream.hpp"
#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace publisher::native_h264_bridge {
namespace {

using common::debug_flag;

constexpr std::string_view kTarget = "quorvane_desktop::publisher::native_h264_bridge";
constexpr int kAudioTimeoutMs = 150;
const std::string kTag = "[Native H264 Publish] ";
const std::string kErr = "[Native H264 Publish ERROR] ";

namespace nsa = native_system_audio_stream;
using common::debug_text;


struct NativeAudioBridge {
  nsa::NativeSystemAudioStreamHandle audio;
  nsa::NativeSystemAudioReadyReport audio_ready_report;
  std::string url;
  std::shared_ptr<AudioWriter> writer;  // dropped after a failed write: ffmpeg's input has ended
  std::array<std::uint8_t, 3> adts_config{};
};

struct Worker {
  host::Host& app;
  std::shared_ptr<FfmpegChildSlot> ffmpeg_child;
  std::optional<native_h264_stream::NativeH264StreamHandle> video;
  std::optional<NativeAudioBridge> audio;
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint64_t video_samples = 0, video_bytes = 0, audio_packets = 0, audio_bytes = 0;

  // One picture into ffmpeg's standard input; false ends the worker. The
  // slot is held only to take the child: the write itself, bounded by its
  // time-out, runs without the lock, so a stop that empties the slot and
  // kills the child never waits behind it.
  bool write_video(const std::vector<std::uint8_t>& bytes) {
    std::shared_ptr<common::process::Child> child;
    {
      auto slot = ffmpeg_child->lock();
      if (!slot) {
        emit_runtime_log(app, kErr + "Failed to lock ffmpeg child for H264 writer");
        return false;
      }
      child = **slot;
    }
    if (!child) {
      emit_runtime_log(app, kErr + "ffmpeg child disappeared while writing H264 frames");
      return false;
    }
    auto written = child->write_stdin(bytes.data(), bytes.size(), kVideoWriteTimeout);
    if (!written) {
      emit_runtime_log(app, kErr + "Failed to write H264 access unit into ffmpeg stdin: " + written.error());
      return false;
    }
    return true;
  }

  void drain_audio(NativeAudioBridge& a) {
    if (!a.writer) return;
    for (;;) {
      auto got = a.audio.recv_timeout(std::chrono::milliseconds(0));
      if (!got) {
        emit_runtime_log(app, kErr + got.error());
        return;
      }
      if (!*got) return;
      const auto& packet = **got;
      if (packet.payload.empty()) {
        emit_runtime_log(app, kTag + "skipped empty AAC access unit for ffmpeg mux: seq=" +
                                  std::to_string(packet.sequence) + " pts_ns=" + debug_text(packet.pts_ns));
        continue;
      }
      auto frame = build_adts_frame(a.adts_config, packet.payload);
      if (!frame) {
        emit_runtime_log(app, kErr + "Failed to build ADTS frame for ffmpeg mux: " + frame.error());
        return;
      }
      if (auto w = a.writer->write_all(frame->data(), frame->size()); !w) {
        // A frame may be cut: ffmpeg's audio ends here rather than go on misframed.
        emit_runtime_log(app, kErr + "Failed to write AAC ADTS frame into ffmpeg audio input " + a.url + ": " +
                                  w.error() + "; the stream goes on without sound");
        a.writer->shutdown_both();
        a.writer.reset();
        return;
      }
      if (audio_packets == 0) emit_runtime_log(app, kTag + "First encoded AAC packet pumped into ffmpeg audio input");
      ++audio_packets;
      audio_bytes += packet.payload.size();
      if (audio_packets == 1 || audio_packets % 60 == 0)
        emit_runtime_log(app, kTag + "forwarded audio_packets=" + std::to_string(audio_packets) +
                                  " audio_bytes=" + std::to_string(audio_bytes) +
                                  " last_audio_seq=" + std::to_string(packet.sequence) +
                                  " sample_rate=" + std::to_string(a.audio_ready_report.sample_rate) +
                                  " channels=" + std::to_string(a.audio_ready_report.channels));
    }
  }

  void run() {
    while (!*stop) {
      auto frame = video->recv_timeout(std::chrono::milliseconds(100));
      if (!frame) {
        if (frame.error() == common::RecvError::Timeout) continue;
        emit_runtime_log(app, kErr + "Native H264 stream channel disconnected");
        break;
      }
      const auto bytes = frame->access_unit.annex_b_with_parameter_sets();
      if (!write_video(bytes)) break;
      if (video_samples == 0)
        emit_runtime_log(app, kTag + "First encoded H264 access unit pumped into ffmpeg stdin; RTSP stream can "
                                     "continue startup");
      ++video_samples;
      video_bytes += bytes.size();
      if (video_samples == 1 || video_samples % 30 == 0)
        emit_runtime_log(app, kTag + "forwarded samples=" + std::to_string(video_samples) +
                                  " bytes=" + std::to_string(video_bytes) +
                                  " last_seq=" + std::to_string(frame->sequence) +
                                  " keyframe=" + debug_flag(frame->access_unit.is_keyframe()));
      if (audio) drain_audio(*audio);
    }
    emit_runtime_log(app, kTag + "stopping native H264 stream handle");
    (void)video->shutdown();
    video.reset();
    if (audio) {
      emit_runtime_log(app, kTag + "stopping native system audio bridge");
      (void)audio->audio.shutdown();
      if (audio->writer) {
        emit_runtime_log(app, kTag + "shutting down audio writer");
        audio->writer->shutdown_both();
      }
      audio.reset();
    }
    emit_runtime_log(app, kTag + "stopped after forwarding video_samples=" + std::to_string(video_samples) +
                              " video_bytes=" + std::to_string(video_bytes) +
                              " audio_packets=" + std::to_string(audio_packets) +
                              " audio_bytes=" + std::to_string(audio_bytes));
  }
};

}  // namespace

void emit_runtime_log(host::Host& app, std::string_view message) {
  common::logging::info(kTarget, std::string(message));
  try {
    app.emit("ffmpeg-log", nlohmann::json(std::string(message)));
  } catch (...) {
  }
}

std::expected<std::array<std::uint8_t, 3>, std::string> adts_config_from_asc(const std::vector<std::uint8_t>& asc) {
  if (asc.size() < 2) return std::unexpected(std::string("AAC AudioSpecificConfig is shorter than 2 bytes"));
  const std::uint8_t object = asc[0] >> 3;
  if (object < 1 || object > 4)
    return std::unexpected("Unsupported AAC audio object type in AudioSpecificConfig: " + std::to_string(object));
  const std::uint8_t index = std::uint8_t(((asc[0] & 7) << 1) | (asc[1] >> 7));
  if (index > 12)
    return std::unexpected("Unsupported AAC sample rate index in AudioSpecificConfig: " + std::to_string(index));
  const std::uint8_t channels = (asc[1] >> 3) & 15;
  if (channels < 1 || channels > 7)
    return std::unexpected("Unsupported AAC channel config in AudioSpecificConfig: " + std::to_string(channels));
  return std::array<std::uint8_t, 3>{std::uint8_t(object - 1), index, channels};
}

std::expected<std::vector<std::uint8_t>, std::string> build_adts_frame(const std::array<std::uint8_t, 3>& config,
                                                                       const std::vector<std::uint8_t>& payload) {
  if (payload.size() > std::numeric_limits<std::size_t>::max() - 7)
    return std::unexpected(std::string("ADTS frame length overflow"));
  const std::size_t len = payload.size() + 7;
  if (len > 8191)
    return std::unexpected("AAC access unit too large for ADTS framing: " + std::to_string(payload.size()) + " bytes");
  const std::uint8_t p = config[0], s = config[1], c = config[2];
  std::vector<std::uint8_t> out;
  out.reserve(len);
  out.insert(out.end(), {0xFF, 0xF1, std::uint8_t(((p & 3) << 6) | ((s & 15) << 2) | ((c >> 2) & 1)),
                         std::uint8_t(((c & 3) << 6) | (len >> 11)), std::uint8_t((len >> 3) & 0xFF),
                         std::uint8_t(((len & 7) << 5) | 0x1F), 0xFC});
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

AudioWriter& AudioWriter::operator=(AudioWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

AudioWriter::~AudioWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void AudioWriter::shutdown_both() {
  if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

std::expected<void, std::string> AudioWriter::write_all(const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // MSG_NOSIGNAL: a listener gone away is an error here, not a SIGPIPE.
    const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += std::size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
    return std::unexpected(common::os_error(n < 0 ? errno : EPIPE));
  }
  return {};
}

std::expected<AudioInput, std::string> open_audio_input() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return std::unexpected("Failed to open the audio input for ffmpeg: " + common::os_error(errno));
  AudioInput input{AudioWriter(fds[0]), AudioWriter(fds[1])};
  // A reader that stops reading holds the worker 150 ms at most.
  const timeval tv{0, kAudioTimeoutMs * 1000};
  if (::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected("Failed to open the audio input for ffmpeg: " + common::os_error(errno));
  (void)::shutdown(fds[1], SHUT_WR);  // ffmpeg only reads
  return input;
}

NativeH264PublishBridgeHandle::NativeH264PublishBridgeHandle(native_h264_stream::NativeH264StreamReadyReport report,
                                                             std::shared_ptr<std::atomic<bool>> stop,
                                                             std::thread worker,
                                                             std::shared_ptr<BridgeWorkerStatus> status)
    : ready_report_(std::move(report)), stop_(std::move(stop)), worker_(std::move(worker)),
      status_(std::move(status)) {}

NativeH264PublishBridgeHandle::~NativeH264PublishBridgeHandle() {
  if (stop_) (void)shutdown();
}

bool NativeH264PublishBridgeHandle::finished() const {
  return !status_ || status_->finished;
}

std::expected<void, std::string> NativeH264PublishBridgeHandle::shutdown() {
  common::logging::info(kTarget, kTag + "bridge shutdown requested");
  if (!stop_) return {};
  *stop_ = true;
  if (worker_) {
    std::thread worker = std::move(*worker_);
    worker_.reset();
    common::logging::info(kTarget, kTag + "waiting for bridge worker thread to exit");
    if (worker.joinable()) worker.join();
    if (status_ && status_->panicked) return std::unexpected(std::string("Native H264 publish bridge thread panicked"));
    common::logging::info(kTarget, kTag + "bridge worker thread exited");
  }
  return {};
}

std::expected<NativeH264PublishBridgeHandle, std::string> start_native_h264_publish_bridge(
    host::Host& app, std::shared_ptr<FfmpegChildSlot> ffmpeg_child, NativeH264PublishBridgeRequest request) {
  native_h264_stream::NativeH264StreamRequest vr;
  vr.source_id = request.source_id;
  vr.monitor_index = request.monitor_index;
  vr.width = request.width;
  vr.height = request.height;
  vr.fps = request.fps;
  vr.bitrate_kbps = request.bitrate_kbps;
  auto video = native_h264_stream::start_native_h264_stream(std::move(vr));
  if (!video) return std::unexpected(video.error());
  const auto R = video->ready_report().clone();
  emit_runtime_log(app, kTag + "VideoToolbox stream ready: source=" + R.source_name + " (" + R.source_id +
                            ") monitor_index=" + debug_text(R.monitor_index) +
                            " display_id=" + std::to_string(R.display_id) + " strategy=" + R.strategy +
                            " target=" + std::to_string(R.width) + "x" + std::to_string(R.height) + "@" +
                            std::to_string(R.fps) + " bitrate=" + std::to_string(R.bitrate_kbps) +
                            "kbps profile=" + R.profile + " keyint=" + std::to_string(R.keyint) +
                            " realtime=" + debug_flag(R.realtime) +
                            " frame_reordering=" + debug_flag(R.frame_reordering) +
                            " queue_capacity=" + std::to_string(R.queue_capacity) +
                            " dropped_before_ready=" + std::to_string(R.dropped_before_ready) +
                            " first_keyframe_seq=" + debug_text(R.first_keyframe_seq) + " properties=" + R.properties);

  std::optional<NativeAudioBridge> audio_side;
  if (request.audio_input) {
    nsa::NativeSystemAudioStreamRequest ar;
    ar.source_id = request.source_id;
    ar.monitor_index = request.monitor_index;
    ar.sample_rate = std::max<std::uint32_t>(request.audio_sample_rate, 8000);
    ar.bitrate_kbps = std::max<std::uint32_t>(request.audio_bitrate_kbps, 32);
    ar.channels = std::max<std::uint8_t>(request.audio_channels, 1);
    auto audio = nsa::start_native_system_audio_stream(std::move(ar));
    if (!audio) return std::unexpected(audio.error());  // the video handle goes with this scope
    const auto A = audio->ready_report();
    auto config = adts_config_from_asc(A.audio_specific_config);
    if (!config) {
      (void)audio->shutdown();
      return std::unexpected(config.error());
    }
    const std::string url = "pipe:" + std::to_string(kAudioInputFd);
    emit_runtime_log(app, kTag + "Native system audio ready for ffmpeg mux: source=" + A.source_name + " (" +
                              A.source_id + ") monitor_index=" + debug_text(A.monitor_index) +
                              " display_id=" + std::to_string(A.display_id) + " strategy=" + A.strategy +
                              " sample_rate=" + std::to_string(A.sample_rate) +
                              " channels=" + std::to_string(A.channels) +
                              " bitrate=" + std::to_string(A.bitrate_kbps) +
                              "kbps queue_capacity=" + std::to_string(A.queue_capacity) +
                              " first_packet_seq=" + debug_text(A.first_packet_seq) + " audio_input=" + url);
    audio_side.emplace(NativeAudioBridge{std::move(*audio), A, url, std::move(request.audio_input), *config});
  }

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto status = std::make_shared<BridgeWorkerStatus>();
  auto worker = std::make_unique<Worker>(Worker{app, std::move(ffmpeg_child), std::move(*video), std::move(audio_side), stop});
  std::thread thread;
  try {
    thread = std::thread([w = std::move(worker), status]() mutable {
      try {
        w->run();
      } catch (...) {
        status->panicked = true;
      }
      w.reset();  // both streams are down before the end is told
      status->finished = true;
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("Failed to spawn native H264 publish bridge thread: ") + e.what());
  }
  return NativeH264PublishBridgeHandle(R, stop, std::move(thread), status);
}

}  // namespace publisher::native_h264_bridge
