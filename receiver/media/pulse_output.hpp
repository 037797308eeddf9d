#pragma once
// The audio engine and player node of the desktop backend, on PulseAudio: a
// float32 playback stream on the default sink whose write callback mixes the
// buffers scheduled at wall-clock instants into silence. Internal.
#include "receiver/media/internal.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace receiver::media::macos {

class PulseOutput {
 public:
  // Connects and starts the stream (the engine start); an error names the cause.
  static std::expected<std::unique_ptr<PulseOutput>, std::string> start(std::uint32_t rate, std::uint32_t channels);
  ~PulseOutput();
  PulseOutput(const PulseOutput&) = delete;
  PulseOutput& operator=(const PulseOutput&) = delete;

  bool engine_running();
  // Reconnects a stream that failed; the player keeps its state.
  std::expected<void, std::string> restart_engine();
  void set_volume(float v);
  float volume();

  // The player node: stop drops everything scheduled; play starts it empty.
  void player_stop();
  void player_play();
  bool player_playing();
  // Frames the player has played since its play(); none before the first.
  std::optional<std::int64_t> sample_time();
  // Interleaved float samples, to start playing at `due` (or right after what
  // is already scheduled, whichever is later).
  void schedule(std::vector<float> interleaved, Clock::time_point due);
  std::uint32_t rate() const { return rate_; }

 private:
  struct Impl;
  explicit PulseOutput(std::unique_ptr<Impl> impl, std::uint32_t rate);
  std::unique_ptr<Impl> impl_;
  std::uint32_t rate_;
};

}  // namespace receiver::media::macos
