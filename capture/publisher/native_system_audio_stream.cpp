#include "capture/publisher/native_system_audio_stream.hpp"

#include "capture/macos.hpp"
#include "capture/publisher/aac_encoder.hpp"
#include "capture/publisher/stream_worker.hpp"
#include "common/log.hpp"

#include <cstring>
#include <limits>

namespace publisher::native_system_audio_stream {
namespace {

using aac_encoder::AacEncoder;
using aac_encoder::hex_encode_upper;
using platform::system_audio::SampleBuffer;

constexpr std::string_view kStreamTarget = "quorvane_desktop::publisher::native_system_audio_stream::macos_stream";
constexpr std::string_view kHandleTarget = "quorvane_desktop::publisher::native_system_audio_stream";
constexpr auto kReadyLimit = std::chrono::milliseconds(2200);

using Readiness = std::expected<NativeSystemAudioReadyReport, std::string>;

std::string some(const std::optional<std::uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

// The sample callback's state, shared by the worker and the capture's handler.
struct AudioEncodeState {
  common::ChannelSender<NativeEncodedAudioPacket> packet_sender;
  common::ChannelSender<Readiness> ready_sender;
  NativeSystemAudioReadyReport ready_template;
  std::shared_ptr<StreamShared> shared;
  std::atomic<std::uint64_t> next_sequence{0};
  std::mutex encoder_lock;
  AacEncoder encoder;
  std::mutex pcm_fifo_lock;
  std::vector<float> pcm_fifo;
  std::mutex fifo_pts_lock;
  std::optional<std::uint64_t> fifo_start_pts_ns;
  std::uint32_t sample_rate = 0;
  std::uint32_t frames_per_packet = kFramesPerPacket;
  std::atomic<bool> ready_sent{false};
  std::uint8_t channels = 0;

  explicit AudioEncodeState(AacEncoder e) : encoder(std::move(e)) {}
};

std::optional<std::uint64_t> presentation_ns(const platform::system_audio::SampleTime& t) {
  if (t.value < 0 || t.timescale < 1) return std::nullopt;
  const unsigned __int128 ns = static_cast<unsigned __int128>(t.value) * 1'000'000'000u / unsigned(t.timescale);
  if (ns > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return std::uint64_t(ns);
}

}  // namespace

std::expected<std::vector<float>, std::string> interleave_sample_buffer(const SampleBuffer& sample, std::uint32_t frames,
                                                                        std::uint8_t channels) {
  if (!sample.buffers) return std::unexpected(std::string("Native system audio sample did not carry an AudioBufferList"));
  if (channels == 0) return std::unexpected(std::string("Native system audio channel count was zero"));
  const auto& list = *sample.buffers;
  const std::string underivable = "Unable to derive bytes-per-sample from ScreenCaptureKit audio buffer";
  if (list.empty() || frames == 0) return std::unexpected(underivable);
  const std::uint32_t size = list[0].data ? list[0].size : 0;
  const std::uint32_t bps = list.size() == 1 ? size / frames / channels : size / frames;
  if (bps != 2 && bps != 4) return std::unexpected(underivable);

  std::vector<float> out;
  if (list.size() == 1) {
    const std::uint64_t needed = std::uint64_t(frames) * channels * bps;
    const std::uint64_t have = list[0].data ? list[0].size : 0;
    if (have < needed)
      return std::unexpected("Audio sample buffer too short: got " + std::to_string(have) + " bytes, expected at least " +
                             std::to_string(needed));
    const std::size_t n = std::size_t(frames) * channels;
    out.resize(n);
    const std::uint8_t* p = list[0].data;
    for (std::size_t i = 0; i < n; ++i) {
      if (bps == 2) {
        std::int16_t v;
        std::memcpy(&v, p + i * 2, 2);
        out[i] = float(v) / 32767.0f;
      } else {
        std::memcpy(&out[i], p + i * 4, 4);
      }
    }
    return out;
  }
  if (list.size() < channels)
    return std::unexpected("Expected at least " + std::to_string(channels) +
                           " audio buffers for non-interleaved audio, got " + std::to_string(list.size()));
  std::vector<std::vector<float>> planes;
  for (std::uint8_t c = 0; c < channels; ++c) {
    const auto& b = list[c];
    const bool empty = !b.data || b.size == 0;
    auto mono = bytes_to_mono_f32(empty ? nullptr : b.data, empty ? 0 : b.size, frames, bps);
    if (!mono) return std::unexpected(mono.error());
    planes.push_back(std::move(*mono));
  }
  out.resize(std::size_t(frames) * channels);
  for (std::uint32_t f = 0; f < frames; ++f)
    for (std::uint8_t c = 0; c < channels; ++c) out[std::size_t(f) * channels + c] = planes[c][f];
  return out;
}

namespace {

void fail_callback(AudioEncodeState& st, const std::string& text) {
  st.shared->record(text);
  if (!st.ready_sent.exchange(true)) (void)st.ready_sender.try_send(std::unexpected(text));
  st.shared->stop = true;
}

// Runs on the capture's thread for every sample buffer; locks in the order
// FIFO, time anchor, encoder, each held for the whole call.
std::expected<void, std::string> on_sample(AudioEncodeState& st, const SampleBuffer& sample) {
  const std::uint32_t frames =
      sample.num_samples == 0 ? 1 : std::uint32_t(std::uint64_t(sample.num_samples) & 0xFFFFFFFFu);
  const auto pts = presentation_ns(sample.pts);
  std::lock_guard fifo_guard(st.pcm_fifo_lock);
  std::lock_guard pts_guard(st.fifo_pts_lock);
  auto samples = interleave_sample_buffer(sample, frames, st.channels);
  if (!samples) return std::unexpected(samples.error());

  if (pts) {
    if (st.pcm_fifo.empty()) {
      st.fifo_start_pts_ns = *pts;
    } else if (!st.fifo_start_pts_ns) {
      const std::uint64_t waiting = std::uint32_t(st.pcm_fifo.size() / st.channels);
      const std::uint64_t back =
          st.sample_rate == 0 ? 0 : std::uint64_t(static_cast<unsigned __int128>(waiting) * 1'000'000'000u / st.sample_rate);
      st.fifo_start_pts_ns = *pts > back ? *pts - back : 0;
    }
  }
  st.pcm_fifo.insert(st.pcm_fifo.end(), samples->begin(), samples->end());
  const std::uint64_t duration =
      st.sample_rate == 0 ? 0 : std::uint64_t(st.frames_per_packet) * 1'000'000'000u / st.sample_rate;

  std::lock_guard enc_guard(st.encoder_lock);
  const std::size_t chunk = std::size_t(st.frames_per_packet) * st.channels;
  while (st.pcm_fifo.size() >= chunk) {
    std::vector<float> take(st.pcm_fifo.begin(), st.pcm_fifo.begin() + std::ptrdiff_t(chunk));
    st.pcm_fifo.erase(st.pcm_fifo.begin(), st.pcm_fifo.begin() + std::ptrdiff_t(chunk));
    const auto packet_pts = st.fifo_start_pts_ns;
    auto payload = st.encoder.encode(take);
    if (!payload) return std::unexpected(payload.error());
    const std::uint64_t sequence = st.next_sequence.fetch_add(1);
    if (sequence == 0) {
      const std::size_t head = std::min<std::size_t>(24, payload->size());
      common::logging::info(kStreamTarget,
                            "[Native System Audio] first AAC packet encoded: bytes=" + std::to_string(payload->size()) +
                                " sample_count=" + std::to_string(st.frames_per_packet) + " pts_ns=" + some(packet_pts) +
                                " cookie=" + hex_encode_upper(st.encoder.audio_specific_config()) +
                                " payload_hex=" + hex_encode_upper(std::span(payload->data(), head)));
    }
    if (st.fifo_start_pts_ns) {
      const std::uint64_t cur = *st.fifo_start_pts_ns;
      st.fifo_start_pts_ns = cur > std::numeric_limits<std::uint64_t>::max() - duration
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : cur + duration;
    }
    auto sent = st.packet_sender.send({sequence, packet_pts, std::move(*payload), st.frames_per_packet}, &st.shared->stop);
    if (!sent) {
      if (sent.error() == common::SendError::Stopped) return {};  // stopping: the capture ends anyway
      return std::unexpected(std::string("Native system audio consumer disconnected"));
    }
    if (sequence == 0 && !st.ready_sent.exchange(true)) {
      auto report = st.ready_template;
      report.first_packet_seq = 0;
      report.audio_specific_config = st.encoder.audio_specific_config();
      (void)st.ready_sender.try_send(std::move(report));
    }
  }
  return {};
}

void sample_callback(AudioEncodeState& st, const SampleBuffer& sample) {
  if (st.shared->stop) return;
  std::expected<void, std::string> done;
  try {
    done = on_sample(st, sample);
  } catch (const std::exception& e) {
    done = std::unexpected(std::string("Native system audio sample callback failed: ") + e.what());
  }
  if (!done) fail_callback(st, done.error());
}

struct WorkerArgs {
  common::ChannelSender<NativeEncodedAudioPacket> packet_sender;
  common::ChannelSender<Readiness> own_ready;
  common::ChannelSender<Readiness> callback_ready;
  capture::macos::NativeDisplayTarget target;
  std::uint32_t sample_rate;
  std::uint32_t bitrate_kbps;
  std::uint8_t channels;
  std::shared_ptr<StreamShared> shared;
};

void run_worker(WorkerArgs a, platform::screen_capture::ScreenCapture& screens,
                platform::system_audio::SystemAudioCapture& audio) {
  std::shared_ptr<AudioEncodeState> state;
  std::unique_ptr<platform::system_audio::CaptureStream> stream;
  auto fail = [&](const std::string& text) {
    stream.reset();
    state.reset();
    a.packet_sender.reset();
    a.callback_ready.reset();
    a.shared->record(text);
    (void)a.own_ready.try_send(std::unexpected(text));
  };

  auto content = screens.shareable_content();
  if (!content) return fail("ScreenCaptureKit unavailable for native system audio stream: " + content.error());
  bool listed = false;
  for (const auto& d : content->displays) listed = listed || d.display_id == a.target.display_id;
  if (!listed)
    return fail("Resolved ScreenCaptureKit display " + std::to_string(a.target.display_id) +
                " is no longer available for native system audio stream");

  NativeSystemAudioReadyReport ready_template{a.target.source_id, a.target.source_name, a.target.strategy,
                                              a.target.monitor_index, a.target.display_id, a.sample_rate,
                                              a.channels, a.bitrate_kbps, kQueueCapacity, std::nullopt, {}};
  auto encoder = AacEncoder::create(a.sample_rate, a.channels, a.bitrate_kbps);
  if (!encoder) return fail(encoder.error());
  state = std::make_shared<AudioEncodeState>(std::move(*encoder));
  state->packet_sender = std::move(a.packet_sender);
  state->ready_sender = std::move(a.callback_ready);
  state->ready_template = std::move(ready_template);
  state->shared = a.shared;
  state->sample_rate = a.sample_rate;
  state->channels = a.channels;

  // A rate past the signed 32-bit range falls back to 48 kHz.
  const std::uint32_t capture_rate =
      a.sample_rate > std::uint32_t(std::numeric_limits<std::int32_t>::max()) ? 48000 : a.sample_rate;
  auto created = audio.create_stream({capture_rate, a.channels},
                                     [state](const SampleBuffer& b) { sample_callback(*state, b); });
  if (!created) return fail("Failed to start ScreenCaptureKit system audio capture: " + created.error());
  stream = std::move(*created);
  if (auto started = stream->start(); !started)
    return fail("Failed to start ScreenCaptureKit system audio capture: " + started.error());

  auto opt_text = [](const std::optional<std::uint32_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; };
  common::logging::info(kStreamTarget, "[Native System Audio] ScreenCaptureKit system audio capture started: source=" +
                                           a.target.source_name + " (" + a.target.source_id + ") monitor_index=" +
                                           opt_text(a.target.monitor_index) + " display_id=" +
                                           std::to_string(a.target.display_id) + " sample_rate=" +
                                           std::to_string(a.sample_rate) + " channels=" + std::to_string(a.channels) +
                                           " bitrate=" + std::to_string(a.bitrate_kbps) + "kbps");
  while (!a.shared->stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  common::logging::info(kStreamTarget,
                        "[Native System Audio] stop flag observed; stopping ScreenCaptureKit audio capture");
  if (auto stopped = stream->stop(); !stopped)
    return fail("Failed to stop ScreenCaptureKit system audio capture: " + stopped.error());
  common::logging::info(kStreamTarget, "[Native System Audio] ScreenCaptureKit audio capture stopped");
  stream.reset();
  state.reset();
}

}  // namespace

void StreamShared::record(const std::string& text) {
  std::lock_guard lock(last_error_lock);
  if (!last_error) last_error = text;
}

std::expected<std::vector<float>, std::string> bytes_to_mono_f32(const std::uint8_t* bytes, std::size_t length,
                                                                 std::uint32_t frames, std::uint32_t bytes_per_sample) {
  const std::uint64_t needed64 = std::uint64_t(frames) * bytes_per_sample;
  if (needed64 > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("Audio mono sample length overflow"));
  const std::size_t needed = std::size_t(needed64);
  if (length < needed)
    return std::unexpected("Audio mono sample buffer too short: got " + std::to_string(length) +
                           " bytes, expected at least " + std::to_string(needed));
  std::vector<float> out(frames);
  if (bytes_per_sample == 2) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      std::int16_t v;
      std::memcpy(&v, bytes + std::size_t(i) * 2, 2);
      out[i] = float(v) / 32767.0f;
    }
  } else if (bytes_per_sample == 4) {
    if (frames) std::memcpy(out.data(), bytes, std::size_t(frames) * 4);
  } else {
    return std::unexpected("Unsupported mono audio bytes-per-sample value " + std::to_string(bytes_per_sample));
  }
  return out;
}

NativeSystemAudioStreamHandle::NativeSystemAudioStreamHandle(NativeSystemAudioReadyReport report,
                                                             std::shared_ptr<StreamShared> shared, std::thread worker,
                                                             common::ChannelReceiver<NativeEncodedAudioPacket> receiver)
    : ready_report_(std::move(report)), shared_(std::move(shared)), worker_(std::move(worker)),
      receiver_(std::move(receiver)) {}

NativeSystemAudioStreamHandle::~NativeSystemAudioStreamHandle() {
  if (shared_) (void)shutdown();
}

std::expected<std::optional<NativeEncodedAudioPacket>, std::string> NativeSystemAudioStreamHandle::recv_timeout(
    std::chrono::milliseconds timeout) {
  auto got = receiver_.recv_timeout(timeout);
  if (got) return std::optional<NativeEncodedAudioPacket>(std::move(*got));
  if (got.error() == common::RecvError::Timeout) return std::optional<NativeEncodedAudioPacket>{};
  if (shared_) {
    std::lock_guard lock(shared_->last_error_lock);
    if (shared_->last_error) return std::unexpected(*shared_->last_error);
  }
  return std::unexpected(std::string("Native system audio stream channel disconnected"));
}

std::expected<void, std::string> NativeSystemAudioStreamHandle::shutdown() {
  common::logging::info(kHandleTarget, "[Native System Audio] shutdown requested");
  if (!shared_) return {};
  shared_->stop = true;
  if (worker_) {
    std::thread worker = std::move(*worker_);
    worker_.reset();
    common::logging::info(kHandleTarget, "[Native System Audio] waiting for worker thread to exit");
    if (worker.joinable()) worker.join();
    if (shared_->worker_panicked) return std::unexpected(std::string("Native system audio stream thread panicked"));
    common::logging::info(kHandleTarget, "[Native System Audio] worker thread exited");
  }
  return {};
}

std::expected<NativeSystemAudioStreamHandle, std::string> start_native_system_audio_stream(
    NativeSystemAudioStreamRequest request, platform::screen_capture::ScreenCapture& screens,
    platform::system_audio::SystemAudioCapture& audio) {
  auto target = capture::macos::resolve_native_display_target(request.source_id, request.monitor_index, screens);
  if (!target) return std::unexpected(target.error());
  const std::uint32_t rate = std::max<std::uint32_t>(request.sample_rate, 8000);
  const std::uint32_t bitrate = std::max<std::uint32_t>(request.bitrate_kbps, 32);
  const std::uint8_t channels = std::max<std::uint8_t>(request.channels, 1);

  auto [packet_tx, packet_rx] = common::make_bounded_channel<NativeEncodedAudioPacket>(kQueueCapacity);
  auto [ready_tx, ready_rx] = common::make_bounded_channel<Readiness>(1);
  auto shared = std::make_shared<StreamShared>();
  WorkerArgs args{std::move(packet_tx), ready_tx, ready_tx, std::move(*target), rate, bitrate, channels, shared};
  ready_tx.reset();
  auto body = [args = std::move(args), &screens, &audio]() mutable {
    auto flag = args.shared;
    try {
      run_worker(std::move(args), screens, audio);
    } catch (const std::exception& e) {
      flag->record(std::string("Native system audio stream thread failed: ") + e.what());
      throw;
    }
  };
  auto started = stream_worker::start(std::move(ready_rx), shared, std::move(body), kReadyLimit,
                                      {"Failed to spawn native system audio thread",
                                       "Native system audio stream did not become ready",
                                       "Native system audio stream thread exited before reporting startup result",
                                       "audio-stream"});
  if (!started) return std::unexpected(std::move(started.error()));
  return NativeSystemAudioStreamHandle(std::move(started->report), shared, std::move(started->worker),
                                       std::move(packet_rx));
}

}  // namespace publisher::native_system_audio_stream
