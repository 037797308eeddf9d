#include "receiver/media/pulse_output.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>

namespace receiver::media::macos {
using namespace std::chrono;

struct PulseOutput::Impl {
  std::uint32_t rate = 48000, channels = 2;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;

  std::mutex m;  // everything below; taken by the write callback too
  struct Scheduled {
    std::vector<float> samples;
    Clock::time_point due;
    std::optional<std::int64_t> start;  // output frame index, fixed once it comes up
    std::size_t done = 0;               // frames already written
  };
  std::deque<Scheduled> queue;
  std::int64_t written = 0;  // frames handed to the stream so far
  std::int64_t last_end = 0;  // output index where the last placed buffer ends
  bool playing = false;
  std::int64_t play_start = 0;
  float volume = 1.0f;
  std::atomic<std::int64_t> latency_frames{0};
  std::atomic<bool> failed{false};

  ~Impl() { disconnect(); }

  void disconnect() {
    if (!loop) return;
    pa_threaded_mainloop_stop(loop);
    if (stream) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
      stream = nullptr;
    }
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
      ctx = nullptr;
    }
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
  }

  static void on_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(self)->loop, 0);
  }
  static void on_stream_state(pa_stream* s, void* self) {
    auto* i = static_cast<Impl*>(self);
    const auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) i->failed = true;
    pa_threaded_mainloop_signal(i->loop, 0);
  }
  static void on_write(pa_stream* s, std::size_t nbytes, void* self) { static_cast<Impl*>(self)->fill(s, nbytes); }

  void fill(pa_stream* s, std::size_t nbytes) {
    pa_usec_t lat = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &lat, &negative) == 0)
      latency_frames = negative ? 0 : std::int64_t(double(lat) * rate / 1e6);
    void* data = nullptr;
    std::size_t size = nbytes;
    if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
    const std::size_t frame_bytes = sizeof(float) * channels;
    const std::int64_t n = std::int64_t(size / frame_bytes);
    float* out = static_cast<float*>(data);
    std::memset(out, 0, std::size_t(n) * frame_bytes);
    {
      std::lock_guard l(m);
      // The first frame of this write is heard after what the stream holds.
      const auto now = Clock::now();
      const std::int64_t base = written;
      const auto heard_at = now + microseconds(std::int64_t(double(latency_frames.load()) * 1e6 / rate));
      for (auto it = queue.begin(); it != queue.end();) {
        if (!playing) break;
        if (!it->start) {
          std::int64_t target = base + std::int64_t(duration<double>(it->due - heard_at).count() * rate);
          // Back-to-back packets stay back to back despite jitter in the latency figure.
          if (std::llabs(target - last_end) < std::int64_t(rate / 200) || target < last_end) target = last_end;
          target = std::max(target, base);
          if (target >= base + n) break;  // not yet
          it->start = target;
          last_end = target + std::int64_t(it->samples.size() / channels);
        }
        const std::int64_t frames = std::int64_t(it->samples.size() / channels);
        const std::int64_t from = std::max<std::int64_t>(*it->start + std::int64_t(it->done), base);
        if (from >= base + n) break;
        const std::int64_t count = std::min(base + n - from, frames - std::int64_t(it->done));
        const float* src = it->samples.data() + it->done * channels;
        float* dst = out + (from - base) * channels;
        for (std::int64_t k = 0; k < count * std::int64_t(channels); ++k) dst[k] = src[k] * volume;
        it->done += std::size_t(count);
        if (std::int64_t(it->done) >= frames)
          it = queue.erase(it);
        else
          break;
      }
      written += n;
      if (last_end < written && queue.empty()) last_end = written;
    }
    pa_stream_write(s, data, std::size_t(n) * frame_bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }

  std::expected<void, std::string> connect() {
    auto fail = [this](std::string text) {
      if (loop) pa_threaded_mainloop_unlock(loop);
      disconnect();
      return std::unexpected("AVAudioEngine 启动失败: " + text + " (PulseAudio)");
    };
    failed = false;
    loop = pa_threaded_mainloop_new();
    if (!loop) return std::unexpected(std::string("AVAudioEngine 启动失败: no main loop (PulseAudio)"));
    ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "quorvane-desktop phone audio");
    if (!ctx || pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_lock(loop);
      return fail("cannot start");
    }
    pa_threaded_mainloop_lock(loop);
    pa_context_set_state_callback(ctx, &Impl::on_state, this);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail(pa_strerror(pa_context_errno(ctx)));
    const auto deadline = Clock::now() + seconds(3);
    for (;;) {
      const auto st = pa_context_get_state(ctx);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st) || Clock::now() > deadline) return fail(pa_strerror(pa_context_errno(ctx)));
      pa_threaded_mainloop_wait(loop);
    }
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, std::uint8_t(channels)};
    stream = pa_stream_new(ctx, "Phone audio", &spec, nullptr);
    if (!stream) return fail(pa_strerror(pa_context_errno(ctx)));
    pa_stream_set_state_callback(stream, &Impl::on_stream_state, this);
    pa_stream_set_write_callback(stream, &Impl::on_write, this);
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(pa_usec_to_bytes(40'000, &spec));
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(pa_usec_to_bytes(10'000, &spec));
    attr.fragsize = std::uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream, nullptr, &attr, flags, nullptr, nullptr) < 0)
      return fail(pa_strerror(pa_context_errno(ctx)));
    for (;;) {
      const auto st = pa_stream_get_state(stream);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st) || Clock::now() > deadline) return fail(pa_strerror(pa_context_errno(ctx)));
      pa_threaded_mainloop_wait(loop);
    }
    pa_threaded_mainloop_unlock(loop);
    return {};
  }
};

PulseOutput::PulseOutput(std::unique_ptr<Impl> impl, std::uint32_t rate) : impl_(std::move(impl)), rate_(rate) {}
PulseOutput::~PulseOutput() = default;

std::expected<std::unique_ptr<PulseOutput>, std::string> PulseOutput::start(std::uint32_t rate,
                                                                            std::uint32_t channels) {
  auto impl = std::make_unique<Impl>();
  impl->rate = rate;
  impl->channels = channels;
  if (auto r = impl->connect(); !r) return std::unexpected(r.error());
  return std::unique_ptr<PulseOutput>(new PulseOutput(std::move(impl), rate));
}

bool PulseOutput::engine_running() { return impl_->loop && !impl_->failed.load(); }

std::expected<void, std::string> PulseOutput::restart_engine() {
  impl_->disconnect();
  return impl_->connect();
}

void PulseOutput::set_volume(float v) {
  std::lock_guard l(impl_->m);
  impl_->volume = v;
}
float PulseOutput::volume() {
  std::lock_guard l(impl_->m);
  return impl_->volume;
}

void PulseOutput::player_stop() {
  std::lock_guard l(impl_->m);
  impl_->playing = false;
  impl_->queue.clear();
  impl_->last_end = impl_->written;
}

void PulseOutput::player_play() {
  std::lock_guard l(impl_->m);
  if (impl_->playing) return;
  impl_->playing = true;
  impl_->play_start = impl_->written + impl_->latency_frames.load();
}

bool PulseOutput::player_playing() {
  std::lock_guard l(impl_->m);
  return impl_->playing;
}

std::optional<std::int64_t> PulseOutput::sample_time() {
  std::lock_guard l(impl_->m);
  if (!impl_->playing) return std::nullopt;
  const std::int64_t heard = impl_->written - impl_->latency_frames.load() - impl_->play_start;
  if (heard <= 0) return std::nullopt;
  return heard;
}

void PulseOutput::schedule(std::vector<float> interleaved, Clock::time_point due) {
  std::lock_guard l(impl_->m);
  impl_->queue.push_back({std::move(interleaved), due, std::nullopt, 0});
}

}  // namespace receiver::media::macos
