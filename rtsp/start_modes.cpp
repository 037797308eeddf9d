#include "rtsp/start_mode.hpp"

#include "capture/publisher/native_h264_bridge.hpp"
#include "rtsp/legacy_rtsp.hpp"
#include "rtsp/native_rtsp_publisher.hpp"
#include "rtsp/native_video_pump.hpp"
#include "rtsp/zlm_runtime.hpp"

#include <array>

namespace publisher::legacy_rtsp {

using namespace std::chrono_literals;

namespace {

// ---- mode 0: our own RTSP publisher, no ffmpeg ----------------------------------

class PublisherRun final : public ModeRun {
 public:
  explicit PublisherRun(std::shared_ptr<NativeRtspPublishHandle> h) : handle_(std::move(h)) {}
  const char* what() const override { return "native RTSP publisher"; }
  bool running() override { return native_modes().rtsp_publisher_running(*handle_); }
  std::expected<void, std::string> stop() override { return native_modes().stop_rtsp_publisher(*handle_); }

 private:
  std::shared_ptr<NativeRtspPublishHandle> handle_;
};

class NativeRtspPublishMode final : public StartMode {
 public:
  RtspVideoStartupMode mode() const override { return RtspVideoStartupMode::NativeRtspPublish; }
  ModeTexts texts() const override {
    return {"[Native RTSP Publish] Trying ScreenCaptureKit + VideoToolbox + direct ZLMediaKit RTSP publish",
            "[Native RTSP Publish] Warming up direct RTSP publisher before notifying the TV receiver",
            500ms,
            "Native RTSP publisher started for RTSP mirroring (direct ZLMediaKit publish path)",
            "原生 RTSP sender 正在执行 ANNOUNCE/SETUP/RECORD",
            "正在执行 ANNOUNCE/SETUP/RECORD 握手",
            "Sender 已进入 RTSP 握手阶段"};
  }
  bool uses_ffmpeg() const override { return false; }
  bool feeds_ffmpeg() const override { return false; }
  std::expected<std::shared_ptr<ModeRun>, std::string> start_native(ModeStart& s) const override {
    auto h = native_modes().start_rtsp_publisher(s.app, s.rtsp_url, s.config, s.session_id);
    if (!h) return std::unexpected(h.error());
    return std::make_shared<PublisherRun>(std::move(*h));
  }
};

// ---- mode 1: native H.264 into ffmpeg, which muxes and publishes ------------------

class BridgeRun final : public ModeRun {
 public:
  explicit BridgeRun(std::shared_ptr<NativeH264PublishBridgeHandle> h) : handle_(std::move(h)) {}
  const char* what() const override { return "native H264 bridge"; }
  bool running() override { return true; }  // its ffmpeg tells
  std::expected<void, std::string> stop() override { return native_modes().stop_h264_bridge(*handle_); }

 private:
  std::shared_ptr<NativeH264PublishBridgeHandle> handle_;
};

class NativeH264PublishMode final : public StartMode {
 public:
  RtspVideoStartupMode mode() const override { return RtspVideoStartupMode::NativeH264Publish; }
  ModeTexts texts() const override {
    return {"[Native H264 Publish] Trying ScreenCaptureKit + VideoToolbox for video and ffmpeg only for mux/publish",
            "[Native H264 Publish] Warming up muxer/publisher before notifying the TV receiver", 900ms,
            "Bundled ffmpeg process started for RTSP mirroring (native H264 publish path)"};
  }
  bool uses_ffmpeg() const override { return true; }
  bool feeds_ffmpeg() const override { return true; }
  // ffmpeg takes the AAC stream on an inherited descriptor, open before it starts.
  std::expected<void, std::string> prepare(ModeStart& s) const override {
    if (!s.config.audio_enabled.value_or(false)) return {};
    auto opened = native_h264_bridge::open_audio_input();
    if (!opened) return std::unexpected(opened.error());
    s.audio_input.emplace(std::move(*opened));
    s.audio_fd = native_h264_bridge::kAudioInputFd;
    return {};
  }
  std::expected<std::shared_ptr<ModeRun>, std::string> start_native(ModeStart& s) const override {
    AudioInputWriter writer;
    if (s.audio_input) writer = std::make_shared<native_h264_bridge::AudioWriter>(std::move(s.audio_input->ours));
    auto h = native_modes().start_h264_pump(s.app, s.ffmpeg, s.config, std::move(writer));
    if (!h) return std::unexpected(h.error());
    return std::make_shared<BridgeRun>(std::move(*h));
  }
};

// ---- mode 2: raw frames into ffmpeg, which encodes and publishes ------------------

class PumpRun final : public ModeRun {
 public:
  explicit PumpRun(std::shared_ptr<NativeVideoPumpHandle> h) : handle_(std::move(h)) {}
  const char* what() const override { return "native video pump"; }
  bool running() override { return handle_->running(); }
  std::expected<void, std::string> stop() override { return handle_->stop_and_join(); }

 private:
  std::shared_ptr<NativeVideoPumpHandle> handle_;
};

class NativeRawvideoBridgeMode final : public StartMode {
 public:
  RtspVideoStartupMode mode() const override { return RtspVideoStartupMode::NativeRawvideoBridge; }
  ModeTexts texts() const override {
    return {"[Native RTSP Input] Falling back to ScreenCaptureKit rawvideo -> ffmpeg x264 bridge",
            "[Native RTSP Input] Warming up encoder/publisher before notifying the TV receiver", 1200ms,
            "Bundled ffmpeg process started for RTSP mirroring (native video input)"};
  }
  bool uses_ffmpeg() const override { return true; }
  bool feeds_ffmpeg() const override { return true; }
  // ffmpeg's raw input has the size the pump will deliver; unknown, it keeps the request's.
  std::expected<void, std::string> prepare(ModeStart& s) const override {
    try {
      if (auto size = pump_size_for(s.told)) {
        s.told.width = size->first;
        s.told.height = size->second;
      }
    } catch (...) {
    }
    return {};
  }
  std::expected<std::shared_ptr<ModeRun>, std::string> start_native(ModeStart& s) const override {
    auto h = native_modes().start_video_pump(s.app, s.ffmpeg, s.told);
    if (!h) return std::unexpected(h.error());
    return std::make_shared<PumpRun>(std::move(*h));
  }
};

// ---- mode 3: ffmpeg's own screen grab ---------------------------------------------

class LegacyAvfoundationMode final : public StartMode {
 public:
  RtspVideoStartupMode mode() const override { return RtspVideoStartupMode::LegacyAvfoundation; }
  ModeTexts texts() const override {
    return {"[Native RTSP Input] Falling back to legacy avfoundation capture path", nullptr, 0ms,
            "Bundled ffmpeg process started for RTSP mirroring (legacy avfoundation input)"};
  }
  bool uses_ffmpeg() const override { return true; }
  bool feeds_ffmpeg() const override { return false; }
  std::expected<std::shared_ptr<ModeRun>, std::string> start_native(ModeStart&) const override { return nullptr; }
};

}  // namespace

const std::vector<const StartMode*>& start_modes() {
  static const NativeRtspPublishMode m0;
  static const NativeH264PublishMode m1;
  static const NativeRawvideoBridgeMode m2;
  static const LegacyAvfoundationMode m3;
  static const std::vector<const StartMode*> all{&m0, &m1, &m2, &m3};
  return all;
}

const StartMode& start_mode(RtspVideoStartupMode mode) {
  for (const auto* m : start_modes())
    if (m->mode() == mode) return *m;
  return *start_modes().back();
}

}  // namespace publisher::legacy_rtsp
