#pragma once
// A media backend that records what reaches it, for the service tests: the
// frames in arrival order (as a running FNV-1a hash over each frame's
// big-endian pts and payload, as the fake phone computes it), play and stop
// calls, the mute flag and the content bounds.
#include "receiver/media/backend.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

namespace receiver::testing {

inline std::uint64_t fnv(std::uint64_t h, const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001B3ull;
  }
  return h;
}
inline std::uint64_t frame_hash(std::uint64_t h, std::uint64_t pts, const std::vector<std::uint8_t>& data) {
  std::uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(pts >> (56 - 8 * i));
  return fnv(fnv(h, be, 8), data.data(), data.size());
}
constexpr std::uint64_t kFnvStart = 0xCBF29CE484222325ull;
inline std::string hex64(std::uint64_t v) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
  return b;
}

class RecordingBackend final : public media::ReceiverMediaBackend {
 public:
  std::expected<void, std::string> play() override {
    std::lock_guard l(m_);
    ++plays;
    cv_.notify_all();
    if (fail_play) return std::unexpected(std::string("no output"));
    return {};
  }
  std::expected<void, std::string> stop() override {
    std::lock_guard l(m_);
    ++stops;
    cv_.notify_all();
    return {};
  }
  void set_muted(bool m) override {
    std::lock_guard l(m_);
    muted = m;
  }
  std::optional<media::VideoContentBounds> video_content_bounds() override {
    std::lock_guard l(m_);
    return bounds;
  }
  void set_video_content_bounds(std::optional<media::VideoContentBounds> b) override {
    std::lock_guard l(m_);
    bounds = b;
  }
  void push_video(std::vector<std::uint8_t> data, std::uint64_t pts) override {
    std::lock_guard l(m_);
    ++video_frames;
    video_hash = frame_hash(video_hash, pts, data);
    cv_.notify_all();
  }
  void push_audio(std::vector<std::uint8_t> data, std::uint64_t pts, bool config) override {
    std::lock_guard l(m_);
    audio_frames += !config;
    configs += config;
    audio_hash = frame_hash(audio_hash, pts, data);
    cv_.notify_all();
  }
  std::expected<void, std::string> set_video_surface(const media::VideoSurface&) override { return {}; }

  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return pred(*this); });
  }
  template <class F>
  auto read(F f) {
    std::lock_guard l(m_);
    return f(*this);
  }

  int plays = 0, stops = 0;
  bool fail_play = false;
  std::optional<bool> muted;
  std::optional<media::VideoContentBounds> bounds;
  std::size_t video_frames = 0, audio_frames = 0, configs = 0;
  std::uint64_t video_hash = kFnvStart, audio_hash = kFnvStart;

 private:
  std::mutex m_;
  std::condition_variable cv_;
};

}  // namespace receiver::testing
