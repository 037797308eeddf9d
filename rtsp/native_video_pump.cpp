#include "rtsp/native_video_pump.hpp"

#include "capture/macos.hpp"
#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "host/host.hpp"
#include "platform/screen_capture.hpp"
#include "rtsp/log_forwarder.hpp"

extern "C" {
#include <libswscale/swscale.h>
}
#include "platform/x11_grabber.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <pthread.h>

namespace publisher::legacy_rtsp {

using namespace std::chrono_literals;

// An ffmpeg that takes no frame for this long has stopped reading.
constexpr std::chrono::milliseconds kFrameWriteLimit{3000};

// ---- the callback ---------------------------------------------------------------

void NativeVideoPumpOutput::on_sample(const ScreenSample& s) {
  if (stop_flag->load()) return;
  if (!s.has_image) return;
  if (!s.locked || !s.data) {
    stop_flag->store(true);
    return;
  }
  const std::size_t row = std::size_t(s.width) * 4;
  Frame frame;
  if (s.bytes_per_row == row) {
    frame.assign(s.data, s.data + s.size);
  } else {
    frame.resize(row * s.height);
    for (std::uint32_t r = 0; r < s.height; ++r) {
      const std::size_t from = std::size_t(r) * s.bytes_per_row;
      if (s.bytes_per_row < row || from + row > s.size) {
        stop_flag->store(true);
        return;
      }
      std::memcpy(frame.data() + std::size_t(r) * row, s.data + from, row);
    }
  }
  auto sent = frames.try_send(std::move(frame));
  if (!sent && sent.error() == common::SendError::Disconnected) {
    if (!readiness_reported->exchange(true))
      (void)readiness.try_send(std::unexpected(std::string("Native RTSP frame channel disconnected before first frame write")));
    stop_flag->store(true);
  }
}

// ---- the thread -----------------------------------------------------------------

namespace {

// Takes the ffmpeg child out of its slot and kills it (the pump's error exit).
void end_ffmpeg(const FfmpegSlot& slot) {
  SharedChild child;
  if (auto g = slot->lock()) child = std::exchange(**g, nullptr);
  if (child) child->kill();
}

}  // namespace

void run_native_video_pump(host::Host& app, common::ChannelSender<Readiness> readiness, PumpInputs in,
                           std::shared_ptr<std::atomic<bool>> stop_flag, FfmpegSlot ffmpeg, DisplayStreams& streams) {
  const auto fail = [&](const std::string& error, bool kill) {
    emit_runtime_log(app, "[Native RTSP Input ERROR] " + error);
    if (kill) end_ffmpeg(ffmpeg);
  };
  auto ids = streams.display_ids();
  if (!ids) return fail("ScreenCaptureKit unavailable: " + ids.error(), true);
  if (std::find(ids->begin(), ids->end(), in.target.display_id) == ids->end())
    return fail("Resolved ScreenCaptureKit display " + std::to_string(in.target.display_id) + " is no longer available",
                true);

  auto [frame_tx, frame_rx] = common::make_bounded_channel<Frame>(1);
  auto reported = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t written = 0;
  auto output = std::make_shared<NativeVideoPumpOutput>(
      NativeVideoPumpOutput{std::move(frame_tx), readiness, stop_flag, reported});
  DisplayStreamConfig cfg{in.target.display_id, in.width, in.height, in.capped_fps, true};
  auto stream = streams.start(cfg, [output](const ScreenSample& s) { output->on_sample(s); });
  if (!stream) return fail("Failed to start ScreenCaptureKit native RTSP input: " + stream.error(), true);
  // The callback owns the only frame sender now: its end closes the channel.
  output.reset();

  emit_runtime_log(app, "[Native RTSP Input] ScreenCaptureKit started: source=" + in.target.source_name + " (" +
                            in.target.source_id + ") monitor_index=" + common::debug_text(in.target.monitor_index) +
                            " display_id=" + std::to_string(in.target.display_id) + " strategy=" + in.target.strategy +
                            " target=" + std::to_string(in.width) + "x" + std::to_string(in.height) + "@" +
                            std::to_string(in.capped_fps));
  if (in.capped_fps != in.requested_fps)
    emit_runtime_log(app, "[Native RTSP Input] Temporary stability cap applied: requested " +
                              std::to_string(in.requested_fps) + " FPS, using " + std::to_string(in.capped_fps) +
                              " FPS for rawvideo pipe path");

  // ffmpeg reads frames of exactly this size; anything else would shift
  // every later picture.
  const std::size_t expected_bytes = std::size_t(in.width) * 4 * in.height;
  std::optional<std::string> error;
  bool kill = true;
  while (!stop_flag->load()) {
    auto frame = frame_rx.recv_timeout(100ms);
    if (!frame) {
      if (frame.error() == common::RecvError::Timeout) continue;
      error = "Native RTSP frame channel disconnected while stream was running";
      break;
    }
    if (frame->size() != expected_bytes) {
      error = "Native RTSP frame of " + std::to_string(frame->size()) + " bytes does not match ffmpeg's " +
              std::to_string(in.width) + "x" + std::to_string(in.height) + " bgra input (" +
              std::to_string(expected_bytes) + " bytes)";
      break;
    }
    SharedChild child;
    {
      auto g = ffmpeg->lock();
      if (!g) {
        error = "Failed to lock ffmpeg child for native frame writer";
        kill = false;
        break;
      }
      child = **g;
    }
    if (!child) {
      error = "ffmpeg child disappeared while writing native frames";
      kill = false;
      break;
    }
    // Written outside the slot's lock: a stop that kills ffmpeg ends the
    // write (broken pipe) instead of waiting behind it.
    auto w = child->write_stdin(frame->data(), frame->size(), kFrameWriteLimit);
    if (!w) {
      error = "Failed to write native frame into ffmpeg stdin: " + w.error();
      break;
    }
    if (!reported->exchange(true)) (void)readiness.try_send(Readiness{});
    ++written;
  }
  if (!error) {
    if (auto s = (*stream)->stop(); !s) {
      error = "Failed to stop ScreenCaptureKit native RTSP input: " + s.error();
    } else {
      stream->reset();
      emit_runtime_log(app, "[Native RTSP Input] ScreenCaptureKit stopped after sending " + std::to_string(written) +
                                " frame(s)");
      return;
    }
  }
  (void)(*stream)->stop();
  stream->reset();
  fail(*error, kill);
}

// ---- the starter ----------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> pump_size(const MirrorConfig& config,
                                                  const capture::macos::NativeDisplayTarget& target) {
  const bool crop = config.crop_x && config.crop_y && config.crop_w && config.crop_h;
  const std::uint32_t w = config.width ? *config.width : crop ? *config.crop_w : target.width.value_or(1920);
  const std::uint32_t h = config.height ? *config.height : crop ? *config.crop_h : target.height.value_or(1080);
  return {std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1)};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> pump_size_for(const MirrorConfig& config) {
  auto target = capture::macos::resolve_native_display_target(config.source_id, config.monitor_index);
  if (!target) return std::nullopt;
  return pump_size(config, *target);
}

std::expected<std::shared_ptr<NativeVideoPumpHandle>, std::string> start_native_video_pump_with(
    host::Host& app, FfmpegSlot ffmpeg, const MirrorConfig& config, capture::macos::NativeDisplayTarget target,
    DisplayStreams& streams) {
  PumpInputs in;
  std::tie(in.width, in.height) = pump_size(config, target);
  in.requested_fps = std::max<std::uint32_t>(config.framerate.value_or(25), 1);
  in.capped_fps = std::min<std::uint32_t>(in.requested_fps, 25);
  in.target = std::move(target);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  auto [ready_tx, ready_rx] = common::make_bounded_channel<Readiness>(1);
  std::thread thread;
  try {
    thread = std::thread([&app, tx = std::move(ready_tx), in, stop, ffmpeg, &streams, finished, panicked]() mutable {
      ::pthread_setname_np(::pthread_self(), "rtsp-pump");  // told apart in a thread list
      try {
        run_native_video_pump(app, std::move(tx), std::move(in), stop, std::move(ffmpeg), streams);
      } catch (...) {
        panicked->store(true);
      }
      finished->store(true);
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  auto handle = std::make_shared<NativeVideoPumpHandle>(stop, finished, panicked, std::move(thread));
  auto first = ready_rx.recv_timeout(1800ms);
  if (first && *first) {
    emit_runtime_log(app, "[Native RTSP Input] First frame pumped into ffmpeg stdin; RTSP stream can continue startup");
    return handle;
  }
  (void)handle->stop_and_join();
  if (first) return std::unexpected(first->error());
  if (first.error() == common::RecvError::Timeout)
    return std::unexpected(std::string("Native RTSP input did not deliver the first frame within 1800 ms"));
  return std::unexpected(std::string("Native RTSP input thread exited before reporting first-frame readiness"));
}

std::expected<std::shared_ptr<NativeVideoPumpHandle>, std::string> start_native_video_pump(host::Host& app,
                                                                                           FfmpegSlot ffmpeg,
                                                                                           const MirrorConfig& config) {
  auto target = capture::macos::resolve_native_display_target(config.source_id, config.monitor_index);
  if (!target) return std::unexpected(target.error());
  if (auto v = validate_native_video_input(config); !v) return std::unexpected(v.error());
  return start_native_video_pump_with(app, std::move(ffmpeg), config, std::move(*target), x11_display_streams());
}

// ---- X11 ------------------------------------------------------------------------

namespace {

// One monitor's area grabbed at most fps times a second, scaled to the asked size.
class X11DisplayStream final : public DisplayStream {
 public:
  X11DisplayStream(DisplayStreamConfig cfg, SampleCallback cb) : cfg_(cfg), cb_(std::move(cb)) {}
  ~X11DisplayStream() override { (void)stop(); }

  std::expected<void, std::string> open(const platform::screen_capture::Frame& area) {
    platform::x11_grabber::Area a{std::int32_t(area.x), std::int32_t(area.y), std::uint32_t(area.width),
                                  std::uint32_t(area.height)};
    auto g = platform::x11_grabber::Grabber::open(a, cfg_.show_cursor);
    if (!g) return std::unexpected(g.error());
    grabber_ = std::move(*g);
    sws_ = sws_getContext(int(grabber_->width()), int(grabber_->height()), AV_PIX_FMT_BGRA, int(cfg_.width),
                          int(cfg_.height), AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return std::unexpected(std::string("cannot scale to the requested size"));
    out_.resize(std::size_t(cfg_.width) * 4 * cfg_.height);
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  std::expected<void, std::string> stop() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sws_) sws_freeContext(std::exchange(sws_, nullptr));
    grabber_.reset();
    return {};
  }

 private:
  void loop() {
    const auto period = std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(cfg_.fps, 1));
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      ScreenSample s;
      if (auto px = grabber_->grab(); !px) {
        s.has_image = false;
      } else {
        const std::uint8_t* src[1] = {*px};
        const int src_stride[1] = {int(grabber_->width()) * 4};
        std::uint8_t* dst[1] = {out_.data()};
        const int dst_stride[1] = {int(cfg_.width) * 4};
        sws_scale(sws_, src, src_stride, 0, int(grabber_->height()), dst, dst_stride);
        s.width = cfg_.width;
        s.height = cfg_.height;
        s.bytes_per_row = std::size_t(cfg_.width) * 4;
        s.data = out_.data();
        s.size = out_.size();
      }
      cb_(s);
      next += period;
      if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
      while (!stop_) {
        const auto left = next - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, 20ms));
      }
    }
  }

  DisplayStreamConfig cfg_;
  SampleCallback cb_;
  std::unique_ptr<platform::x11_grabber::Grabber> grabber_;
  SwsContext* sws_ = nullptr;
  std::vector<std::uint8_t> out_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class X11DisplayStreams final : public DisplayStreams {
 public:
  std::expected<std::vector<std::uint32_t>, std::string> display_ids() override {
    auto c = platform::screen_capture::x11().shareable_content();
    if (!c) return std::unexpected(c.error());
    std::vector<std::uint32_t> ids;
    for (const auto& d : c->displays) ids.push_back(d.display_id);
    return ids;
  }
  std::expected<std::unique_ptr<DisplayStream>, std::string> start(const DisplayStreamConfig& cfg,
                                                                   SampleCallback cb) override {
    auto c = platform::screen_capture::x11().shareable_content();
    if (!c) return std::unexpected(c.error());
    for (const auto& d : c->displays)
      if (d.display_id == cfg.display_id) {
        auto s = std::make_unique<X11DisplayStream>(cfg, std::move(cb));
        if (auto r = s->open(d.frame); !r) return std::unexpected(r.error());
        return s;
      }
    return std::unexpected("display " + std::to_string(cfg.display_id) + " is not available");
  }
};

}  // namespace

DisplayStreams& x11_display_streams() {
  static X11DisplayStreams streams;
  return streams;
}

}  // namespace publisher::legacy_rtsp
