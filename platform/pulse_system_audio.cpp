// System audio from PulseAudio: a record stream on the default output's
// monitor, read on the threaded main loop's thread and handed on as sample
// buffers timed by the frames recorded since the first one.
//
// The monitor carries this process's own playback too (the phone receiver's
// sound), which must not be cast back. PulseAudio cannot leave a stream out of
// a monitor, but it can record one stream alone (a monitor stream of a sink
// input): every other application's stream on that output is recorded so, and
// while one of ours plays there, the buffers handed on are those streams
// mixed, on the monitor's own timing. Without our playback the monitor goes
// out as it is.
#include "platform/system_audio.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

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

    spec_ = {PA_SAMPLE_FLOAT32LE, config_.sample_rate, std::uint8_t(config_.channels)};
    const pa_sample_spec& spec = spec_;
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
    // The default output and the streams on it; without them (an old server,
    // no default output) the monitor is recorded as it is.
    resolve_output();
    const std::string monitor = monitor_name_.empty() ? "@DEFAULT_MONITOR@" : monitor_name_;
    if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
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
    if (ctx_) pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    while (!others_.empty()) drop(others_.begin()->first);
    own_.clear();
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

  // ---- the other applications' streams ------------------------------------

  struct Input {
    PulseStream* self = nullptr;
    std::uint32_t index = 0;
    pa_stream* stream = nullptr;
    std::vector<float> fifo;  // interleaved samples not yet mixed
    bool primed = false;      // holds enough to be mixed without a gap
  };

  // Called with the loop locked (start) or on the loop's thread.
  void finish(pa_operation* op) {
    if (!op) return;
    wait_for([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
  }

  void resolve_output() {
    std::string sink_name;
    finish(pa_context_get_server_info(
               ctx_,
               [](pa_context*, const pa_server_info* info, void* out) {
                 if (info && info->default_sink_name) *static_cast<std::string*>(out) = info->default_sink_name;
               },
               &sink_name));
    if (sink_name.empty()) return;
    finish(pa_context_get_sink_info_by_name(
               ctx_, sink_name.c_str(),
               [](pa_context*, const pa_sink_info* info, int eol, void* self) {
                 if (eol || !info) return;
                 auto* me = static_cast<PulseStream*>(self);
                 me->sink_index_ = info->index;
                 if (info->monitor_source_name) me->monitor_name_ = info->monitor_source_name;
               },
               this));
    if (monitor_name_.empty() || sink_index_ == PA_INVALID_INDEX) return;
    pa_context_set_subscribe_callback(ctx_, &PulseStream::on_event, this);
    pa_operation* sub = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
    if (sub) pa_operation_unref(sub);
    finish(pa_context_get_sink_input_info_list(ctx_, &PulseStream::on_input_info, this));
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      me->own_.erase(index);
      me->drop(index);
      return;
    }
    if (pa_operation* op = pa_context_get_sink_input_info(c, index, &PulseStream::on_input_info, self))
      pa_operation_unref(op);
  }

  static void on_input_info(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
    if (eol || !info) return;
    auto* me = static_cast<PulseStream*>(self);
    const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    const bool ours = pid && me->own_pid_ == pid;
    if (info->sink != me->sink_index_) {
      me->own_.erase(info->index);
      me->drop(info->index);
      return;
    }
    if (ours) {
      me->own_.insert(info->index);
      return;
    }
    if (me->others_.contains(info->index)) return;
    auto in = std::make_unique<Input>();
    in->self = me;
    in->index = info->index;
    in->stream = pa_stream_new(c, "system audio (one stream)", &me->spec_, nullptr);
    if (!in->stream) return;
    pa_stream_set_monitor_stream(in->stream, info->index);
    pa_stream_set_read_callback(in->stream, &PulseStream::on_input_read, in.get());
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(pa_usec_to_bytes(10'000, &me->spec_));
    if (pa_stream_connect_record(in->stream, me->monitor_name_.c_str(), &attr,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      pa_stream_unref(in->stream);
      return;
    }
    me->others_.emplace(info->index, std::move(in));
  }

  static void on_input_read(pa_stream* s, std::size_t, void* userdata) {
    auto* in = static_cast<Input*>(userdata);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      const std::size_t n = bytes / sizeof(float);
      const std::size_t at = in->fifo.size();
      in->fifo.resize(at + n);
      if (data) std::memcpy(in->fifo.data() + at, data, n * sizeof(float));
      else std::fill(in->fifo.begin() + std::ptrdiff_t(at), in->fifo.end(), 0.0f);  // a hole: silence
      pa_stream_drop(s);
    }
    // Never more than the cap behind the monitor: drop the oldest.
    const std::size_t cap = in->self->samples_for(200);
    if (in->fifo.size() > cap) in->fifo.erase(in->fifo.begin(), in->fifo.end() - std::ptrdiff_t(in->self->samples_for(20)));
  }

  void drop(std::uint32_t index) {
    auto it = others_.find(index);
    if (it == others_.end()) return;
    pa_stream_set_read_callback(it->second->stream, nullptr, nullptr);
    pa_stream_disconnect(it->second->stream);
    pa_stream_unref(it->second->stream);
    others_.erase(it);
  }

  std::size_t samples_for(unsigned ms) const { return std::size_t(config_.sample_rate) * ms / 1000 * config_.channels; }

  // The others' samples for the next n interleaved samples of the monitor,
  // mixed into mix_ when `into`; taken out of their FIFOs in any case, so they
  // stay level with the monitor while none of ours plays.
  void take_others(std::size_t n, bool into) {
    if (into) mix_.assign(n, 0.0f);
    for (auto& [index, in] : others_) {
      if (!in->primed && in->fifo.size() >= samples_for(20)) in->primed = true;
      if (!in->primed) continue;
      const std::size_t k = std::min(n, in->fifo.size());
      if (into)
        for (std::size_t i = 0; i < k; ++i) mix_[i] += in->fifo[i];
      in->fifo.erase(in->fifo.begin(), in->fifo.begin() + std::ptrdiff_t(k));
      if (k < n) in->primed = false;  // ran dry: wait for a little again
    }
  }

  void deliver(const std::uint8_t* data, std::size_t bytes) {
    const std::size_t frame_bytes = std::size_t(config_.channels) * 4;
    const std::int64_t frames = std::int64_t(bytes / frame_bytes);
    if (frames == 0) return;
    const std::size_t samples = std::size_t(frames) * config_.channels;
    take_others(samples, !own_.empty());
    if (!own_.empty()) data = reinterpret_cast<const std::uint8_t*>(mix_.data());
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
  pa_sample_spec spec_{};
  const std::string own_pid_ = std::to_string(::getpid());
  std::uint32_t sink_index_ = PA_INVALID_INDEX;
  std::string monitor_name_;
  std::set<std::uint32_t> own_;                            // our streams on that output
  std::map<std::uint32_t, std::unique_ptr<Input>> others_;  // everyone else's
  std::vector<float> mix_;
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
