#pragma once
// Video transcoding with ffmpeg as a child process: the task table, the
// duration probe, the argument list of the conversion and the runner that
// turns ffmpeg's error output into "transcode_progress" events.
//
// Choices of this build:
// - libx264 stands in for h264_videotoolbox (Debian's ffmpeg has no
//   VideoToolbox); the "Using video encoder" line names libx264.
// - A start under an identifier whose task is still running is refused
//   (kAlreadyRunning) instead of replacing and cancelling that task.
// - A start whose output path a running task (under another identifier)
//   writes is refused (kOutputBusy): two tasks never write one file.
// - ffmpeg writes to a temporary file beside the output path, which is
//   renamed over the output path once ffmpeg ends with 0. A failed or
//   cancelled task removes only that temporary file, never a file that
//   was at the output path before.
// - A path that begins with "-" reaches ffmpeg as "./-..." so that it cannot
//   be read as an option.
#include "common/outcome.hpp"
#include "common/task_group.hpp"
#include "host/host.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace transcode {

using boost::asio::awaitable;
using common::Outcome;

inline constexpr std::string_view kTarget = "quorvane_desktop::transcode";
inline constexpr std::string_view kEvent = "transcode_progress";
inline constexpr std::string_view kInputMissing = "输入文件不存在";
inline constexpr std::string_view kAlreadyRunning = "该转码任务正在进行中";
inline constexpr std::string_view kOutputBusy = "另一个转码任务正在写入同一输出文件";
// The encoder this build uses in place of the macOS hardware encoder.
inline constexpr std::string_view kVideoEncoder = "libx264";

struct TranscodeOptions {
  std::string input_path;
  std::string output_dir;
  std::string format;
  std::string resolution;
  std::string quality;
  bool hdr_to_sdr = false;
};

// The command layer's reader: the object (unknown keys skipped, the first
// missing field in field order named) or the array of the six values.
std::expected<TranscodeOptions, std::string> read_transcode_options(const nlohmann::json& value);
std::expected<void, std::string> check_transcode_options(const nlohmann::json& value);

// `TranscodeOptions { input_path: "...", ..., hdr_to_sdr: false }`
std::string debug_form(const TranscodeOptions& options);

// output_dir joined with stem + "_transcoded." + format ("output" when the
// input has no usable stem).
std::string output_path(const TranscodeOptions& options);

// A path as an argument of ffmpeg: one that begins with "-" gets "./" before it.
std::string path_argument(const std::string& path);

// The argument list of the conversion (after the program name), writing to
// `output` (the output path, or the temporary file the runner uses).
std::vector<std::string> ffmpeg_args(const TranscodeOptions& options, const std::string& output);

// The first "Duration: HH:MM:SS.ff" of a probe's error output, in seconds;
// 0 when there is none.
double probe_duration(std::string_view ffmpeg_stderr);
// The first "time=HH:MM:SS.ff" of a line, in seconds.
std::optional<double> progress_position(std::string_view line);
// position / duration * 100, cut to a whole number in 0..255, then at most 99.
std::uint8_t progress_percent(double position, double duration);

// The sending end of a task's cancel channel (room for one message). It is
// the only one: dropping it closes the channel. The channel itself belongs
// to the running task, whose runtime it is bound to: a sender that outlives
// the task (or the runtime, at exit) holds nothing and does nothing.
class CancelSender {
 public:
  struct Channel;
  explicit CancelSender(const std::shared_ptr<Channel>& channel);
  CancelSender(CancelSender&&) noexcept;
  CancelSender& operator=(CancelSender&&) noexcept;
  ~CancelSender();
  bool try_send();

 private:
  std::weak_ptr<Channel> channel_;
};

struct TranscodeTaskInfo {
  std::string task_id;
  std::optional<CancelSender> cancel_sender;  // emptied by the first cancel
  // Set by the start, cleared by the runner as it ends (before its final
  // event): what the refusal of a second start looks at.
  std::shared_ptr<std::atomic<bool>> running;
  std::string output;  // the output path the task writes
};

struct TranscodeState {
  std::mutex mutex;
  std::map<std::string, TranscodeTaskInfo> tasks;  // entries outlive their tasks
  // The ffmpeg to start; empty: the one beside the executable when it is
  // there, else the machine's ffmpeg on PATH. Tests point it elsewhere.
  std::string ffmpeg;
  // The runners, each on a strand of its own; shared with the service that
  // ends them at quit.
  std::shared_ptr<common::TaskGroup> runners = std::make_shared<common::TaskGroup>();
};

// The program the sidecar name "ffmpeg" stands for.
std::string ffmpeg_program(const TranscodeState& state);

awaitable<Outcome> start_transcode_task(host::Host& app, TranscodeState& state, std::string id,
                                        nlohmann::json options);
awaitable<Outcome> start_transcode_task(host::Host& app, TranscodeState& state, std::string id,
                                        TranscodeOptions options);
Outcome cancel_transcode_task(TranscodeState& state, const std::string& id);
// Cancels every task (quit): each runner kills its ffmpeg and removes its
// temporary file as it ends; `runners` tells when they have.
void cancel_all_transcode_tasks(TranscodeState& state);

}  // namespace transcode
