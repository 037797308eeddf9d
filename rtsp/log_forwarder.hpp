#pragma once
// Output of the RTSP path's children (media server, ffmpeg) and its own
// progress messages, to the application log, the "ffmpeg-log" event and the
// recent-line list of the streaming state.
#include "rtsp/streaming_state.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace core {
class Host;
}

namespace publisher::legacy_rtsp {

inline constexpr const char* kRtspLogTarget = "quorvane_desktop::publisher::legacy_rtsp";
inline constexpr const char* kMediaServerLabel = "RTSP ZLMediaKit";
inline constexpr const char* kFfmpegLabel = "RTSP FFmpeg";
inline constexpr const char* kFfmpegLogEvent = "ffmpeg-log";

// Starts one task on the async runtime that waits for the child, forwarding
// each line of its output and, at its end, the exit line. The child must
// have been started with its output captured and not be waited for elsewhere;
// its slot in the streaming state may share the handle to kill it.
void spawn_log_forwarder(core::Host& app, SharedChild child, const char* event_name, const char* label);

void emit_runtime_log(core::Host& app, std::string_view message);
void record_rtsp_log(core::Host& app, std::string line);

// The forwarder's rules, exposed for tests: the text to log and emit for one
// chunk of standard error / output, or nothing when it is dropped.
std::optional<std::string> forwarded_stderr_line(std::string_view label, std::string_view chunk);
std::optional<std::string> forwarded_stdout_line(std::string_view label, std::string_view chunk);
bool is_noisy_ffmpeg_line(std::string_view line);
bool is_media_server_noise(std::string_view line);
std::string exit_line(std::string_view label, std::optional<int> code);

}  // namespace publisher::legacy_rtsp
