#pragma once
// Output of the RTSP path's children (media server, ffmpeg) and its own
// progress messages, to the application log, the "ffmpeg-log" event and the
// recent-line list of the streaming state.
#include "common/rate_limit.hpp"
#include "rtsp/streaming_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {
class Host;
}

namespace publisher::legacy_rtsp {

inline constexpr const char* kRtspLogTarget = "quorvane_desktop::publisher::legacy_rtsp";
inline constexpr const char* kMediaServerLabel = "RTSP ZLMediaKit";
inline constexpr const char* kFfmpegLabel = "RTSP FFmpeg";
inline constexpr const char* kFfmpegLogEvent = "ffmpeg-log";

// Starts two tasks in `tasks` on the async runtime: one waits for the child,
// forwarding each line of its output and, at its end, the exit line; the
// other reports the limiter's held-back counts each second until then. The
// child must have been started with its output captured and not be waited
// for elsewhere; its slot in the streaming state may share the handle to kill
// it. Cancelling the group kills and reaps a child still running.
void spawn_log_forwarder(host::Host& app, common::TaskGroup& tasks, SharedChild child, const char* event_name,
                         const char* label);

void emit_runtime_log(host::Host& app, std::string_view message);
void record_rtsp_log(host::Host& app, std::string line);

// The forwarder's rules, exposed for tests: the text to log and emit for one
// chunk of standard error / output, or nothing when it is dropped.
std::optional<std::string> forwarded_stderr_line(std::string_view label, std::string_view chunk);
std::optional<std::string> forwarded_stdout_line(std::string_view label, std::string_view chunk);
bool is_noisy_ffmpeg_line(std::string_view line);
bool is_media_server_noise(std::string_view line);
std::string exit_line(std::string_view label, std::optional<int> code);

// What of one child's output reaches the log and the pages. A child prints
// what its peers on the LAN make it print, so a flood there must not become
// a flood of log lines and page events: a line repeated back to back is
// counted instead of repeated, and past a burst lines pass at a steady rate
// while the rest are counted. The counts come out as lines of their own
// before the next line that passes, or at flush(). The burst covers what
// ffmpeg and the media server print at a start (about 50 lines); the rate,
// ffmpeg's progress lines (two a second) many times over.
class OutputLimiter {
 public:
  static constexpr double kLinesPerSecond = 20;
  static constexpr double kBurst = 200;
  explicit OutputLimiter(std::string label, double per_second = kLinesPerSecond, double burst = kBurst)
      : label_(std::move(label)), per_second_(per_second), bucket_(per_second, burst) {}

  // The lines to log and emit for one forwarded line (counts first).
  std::vector<std::string> admit(const std::string& text, common::RateClock::time_point now);
  // The counts not yet reported.
  std::vector<std::string> flush();

 private:
  std::string repeated_line();
  std::string dropped_line();
  std::string label_;
  double per_second_;
  common::TokenBucket bucket_;
  std::string last_;
  bool last_shown_ = false;
  std::uint64_t repeats_ = 0, dropped_ = 0;
};

}  // namespace publisher::legacy_rtsp
