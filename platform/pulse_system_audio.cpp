// System audio from PulseAudio: a record stream on the default output's
// monitor, read on the threaded main loop's thread and handed on as sample
// buffers timed by the frames recorded since the first one.
#include "platform/system_audio.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace platform::system_audio {
namespace {

constexpr std::chrono::milliseconds kConnectLimit{3000};

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class PulseStream final : public CaptureStream {
 public:
  PulseStream(StreamConfig config, SampleHandler handler) : config_(config), handler_(std::move(handler)) {}
  ~PulseStream() override { (void)stop(); }

  std::expected<void, std::string> start() override {
    if (loop_) return std::unexpected(std::string("PulseAudio capture already started"));
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(std::string("PulseAudio: cannot create a main loop"));
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quorvane-desktop system audio");
    if (!ctx_) return fail("PulseAudio: cannot create a context");
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("PulseAudio: cannot start the main loop");

    pa_threaded_mainloop_lock(loop_);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      auto text = "PulseAudio: " + std::string(pa_strerror(pa_context_errno(ctx_)));
      pa_threaded_mainloop_unlock(loop_);
      return fail(text);
    }
    if (auto ready = wait_for([&] {
          auto s = pa_context_get_state(ctx_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        !ready || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      auto text = "PulseAudio: " + std::string(ready ? pa_strerror(pa_context_errno(ctx_)) : "connection timed out");
      pa_threaded_mainloop_unlock(loop_);
      return fail(text);
    }

    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config_.sample_rate, std::uint8_t(config_.channels)};
    if (!pa_sample_spec_valid(&spec)) {
      pa_threaded_mainloop_unlock(loop_);
      return fail("PulseAudio: invalid sample format (" + std::to_string(config_.sample_rate) + " Hz, " +
                  std::to_string(config_.channels) + " channels)");
    }
    stream_ = pa_stream_new(ctx_, "system audio", &spec, nullptr);
    if (!stream_) {
      auto text = "PulseAudio: " + std::string(pa_strerror(pa_context_errno(ctx_)));
      pa_threaded_mainloop_unlock(loop_);
      return fail(text);
    }
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // Small fragments: the encoder sees the audio in about 10 ms steps.
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10'000, &spec));
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      auto text = "PulseAudio: " + std::string(pa_strerror(pa_context_errno(ctx_)));
      pa_threaded_mainloop_unlock(loop_);
      return fail(text);
    }
    auto ready = wait_for([&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    const bool ok = ready && pa_stream_get_state(stream_) == PA_STREAM_READY;
    std::string text = ok ? "" : "PulseAudio: " + std::string(ready ? pa_strerror(pa_context_errno(ctx_)) : "record stream timed out");
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return fail(text);
    return {};
  }

  std::expected<void, std::string> stop() override {
    if (!loop_) return {};
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    return {};
  }

 private:
  std::unexpected<std::string> fail(std::string text) {
    (void)stop();
    return std::unexpected(std::move(text));
  }

  // Called with the loop locked; false when the limit passed first.
  template <class Done>
  bool wait_for(Done done) {
    const auto end = std::chrono::steady_clock::now() + kConnectLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      // The loop thread moves the states on; look again shortly.
      pa_threaded_mainloop_unlock(loop_);
      struct timespec ts{0, 5'000'000};
      nanosleep(&ts, nullptr);
      pa_threaded_mainloop_lock(loop_);
    }
    return true;
  }

  static void on_read(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) self->deliver(static_cast<const std::uint8_t*>(data), bytes);
      // A hole (data null) is skipped; the timeline goes on from the next fragment.
      pa_stream_drop(s);
    }
  }

  void deliver(const std::uint8_t* data, std::size_t bytes) {
    const std::size_t frame_bytes = std::size_t(config_.channels) * 4;
    const std::int64_t frames = std::int64_t(bytes / frame_bytes);
    if (frames == 0) return;
    if (first_ns_ < 0) first_ns_ = monotonic_ns();
    SampleBuffer buffer;
    buffer.num_samples = frames;
    // Nanoseconds since an arbitrary origin, counted by recorded frames, so
    // consecutive buffers line up exactly.
    const auto offset = static_cast<__int128>(frames_) * 1'000'000'000 / config_.sample_rate;
    buffer.pts = {first_ns_ + std::int64_t(offset), 1'000'000'000};
    buffer.buffers = std::vector<AudioBuffer>{{config_.channels, data, std::uint32_t(frames * std::int64_t(frame_bytes))}};
    frames_ += frames;
    handler_(buffer);
  }

  StreamConfig config_;
  SampleHandler handler_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::int64_t first_ns_ = -1;
  std::int64_t frames_ = 0;
};

class PulseCapture final : public SystemAudioCapture {
 public:
  std::expected<std::unique_ptr<CaptureStream>, std::string> create_stream(const StreamConfig& config,
                                                                           SampleHandler handler) override {
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX)
      return std::unexpected("PulseAudio: unsupported channel count " + std::to_string(config.channels));
    return std::make_unique<PulseStream>(config, std::move(handler));
  }
};

}  // namespace

SystemAudioCapture& pulse() {
  static PulseCapture instance;
  return instance;
}

}  // namespace platform::system_audio
