#include "files/transcode.hpp"

#include "common/debug_form.hpp"
#include "common/json.hpp"
#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/spawn.hpp"
#include "common/temporaries.hpp"
#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace transcode {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;
namespace logging = common::logging;
using common::debug_quoted;

struct CancelSender::Channel {
  explicit Channel(asio::any_io_executor ex) : ch(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

CancelSender::CancelSender(const std::shared_ptr<Channel>& channel) : channel_(channel) {}
CancelSender::CancelSender(CancelSender&&) noexcept = default;
CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    CancelSender gone(std::move(*this));  // closes what this one held
    channel_ = std::move(other.channel_);
  }
  return *this;
}
CancelSender::~CancelSender() {
  if (auto ch = channel_.lock()) ch->ch.close();
}
bool CancelSender::try_send() {
  auto ch = channel_.lock();
  return ch && ch->ch.try_send(boost::system::error_code{});
}

namespace {

using common::json::describe_value;

constexpr std::chrono::milliseconds kSettle{500};
// The probe only reads the container's head; a path that never answers (a
// FIFO, a dead network mount) must not hold the start for ever.
constexpr std::chrono::milliseconds kProbeLimit{60000};

constexpr std::string_view kToneMap =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

struct Rates {
  const char* scale;  // nullptr: no scale filter
  const char* bitrate;
  const char* maxrate;
};

Rates rates_of(const std::string& resolution) {
  if (resolution == "4k") return {"scale='trunc(min(iw,3840)/2)*2':'trunc(min(ih,2160)/2)*2'", "12000k", "15000k"};
  if (resolution == "1080p") return {"scale='trunc(min(iw,1920)/2)*2':'trunc(min(ih,1080)/2)*2'", "4000k", "5000k"};
  if (resolution == "720p") return {"scale='trunc(min(iw,1280)/2)*2':'trunc(min(ih,720)/2)*2'", "2000k", "2500k"};
  return {nullptr, "5000k", "6000k"};
}

bool h264_format(const std::string& format) { return format == "mp4" || format == "mkv" || format == "mov"; }

// ---- the options reader, with the texts of the command layer's JSON reader

constexpr std::array<std::string_view, 6> kFields = {"input_path", "output_dir", "format",
                                                     "resolution", "quality",    "hdr_to_sdr"};

std::expected<void, std::string> read_field(std::size_t i, const json& v, TranscodeOptions& out) {
  if (i == 5) {
    if (!v.is_boolean()) return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe_value(v)));
    out.hdr_to_sdr = v.get<bool>();
    return {};
  }
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_value(v)));
  std::string* fields[] = {&out.input_path, &out.output_dir, &out.format, &out.resolution, &out.quality};
  *fields[i] = v.get<std::string>();
  return {};
}

// ---- matching ffmpeg's clock fields

bool digit(char c) { return c >= '0' && c <= '9'; }

// "HH:MM:SS.f+" at the start of `s`, in seconds.
std::optional<double> clock_at(std::string_view s) {
  if (s.size() < 10) return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u})
    if (!digit(s[i])) return std::nullopt;
  if (s[2] != ':' || s[5] != ':' || s[8] != '.') return std::nullopt;
  std::size_t end = 9;
  while (end < s.size() && digit(s[end])) ++end;
  const double hours = (s[0] - '0') * 10 + (s[1] - '0');
  const double minutes = (s[3] - '0') * 10 + (s[4] - '0');
  const double seconds = std::strtod(std::string(s.substr(6, end - 6)).c_str(), nullptr);
  return hours * 3600 + minutes * 60 + seconds;
}

// The first place where `key` is followed by a clock.
std::optional<double> first_clock(std::string_view text, std::string_view key) {
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1))
    if (auto c = clock_at(text.substr(at + key.size()))) return c;
  return std::nullopt;
}

// ---- the task

// `error` (an "error" event only): what failed and why, for the page to show.
void send(host::Host& app, const std::string& id, std::uint8_t progress, std::string_view status,
          std::string_view error = {}) {
  nlohmann::ordered_json payload;
  payload["id"] = id;
  payload["progress"] = progress;
  payload["status"] = status;
  if (!error.empty()) payload["error"] = common::utf8::lossy(error);
  try {
    app.emit(std::string(kEvent), common::json_text(payload));
  } catch (...) {
    // A failure to deliver is ignored; the task goes on.
  }
}

// A name beside the output path for ffmpeg to write to, with the output's
// extension last so that ffmpeg picks the same container.
std::string temporary_beside(const std::string& output) {
  const auto slash = output.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : output.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  std::random_device rd;
  // Our id in the name: a start after a crash removes it (common/temporaries.hpp).
  return fmt::format("{}.qv-{}-{:08x}-{}", dir, ::getpid(), std::uniform_int_distribution<std::uint32_t>()(rd), name);
}

// Why a start under `id` writing `output` cannot run now, if it cannot.
// Called with the state's lock held.
std::optional<std::string_view> refusal_locked(TranscodeState& state, const std::string& id,
                                               const std::string& output) {
  for (const auto& [other, info] : state.tasks) {
    if (!info.running || !info.running->load()) continue;
    if (other == id) return kAlreadyRunning;
    if (info.output == output) return kOutputBusy;
  }
  return std::nullopt;
}

std::optional<std::string_view> refusal(TranscodeState& state, const std::string& id, const std::string& output) {
  std::lock_guard lock(state.mutex);
  return refusal_locked(state, id, output);
}

// Inserts the task unless one under the same identifier, or one writing the
// same output, still runs.
std::optional<std::string_view> register_task(TranscodeState& state, const std::string& id, const std::string& output,
                                              std::shared_ptr<CancelSender::Channel> channel,
                                              std::shared_ptr<std::atomic<bool>> running) {
  std::lock_guard lock(state.mutex);
  if (auto why = refusal_locked(state, id, output)) return why;
  // Replacing an ended task's entry drops its sender: nobody listens any more.
  state.tasks.insert_or_assign(id, TranscodeTaskInfo{id, CancelSender(channel), std::move(running), output});
  return std::nullopt;
}

struct Job {
  std::string id;
  std::string input;
  std::string program;
  std::string output;
  std::string temporary;
  std::vector<std::string> argv;  // program first
  std::shared_ptr<CancelSender::Channel> cancel;
  double duration = 0;
  std::shared_ptr<std::atomic<bool>> running;
};

// What the runner leaves behind whichever way it ends: no temporary file
// of its own, and the task marked as ended.
struct JobGuard {
  Job& job;
  bool created = false;
  ~JobGuard() {
    if (created) ::unlink(job.temporary.c_str());
    job.running->store(false);
  }
  // The temporary file, if it is still there; true when it was removed.
  bool remove_temporary() {
    if (!created) return false;
    created = false;
    return ::unlink(job.temporary.c_str()) == 0;
  }
  void end(host::Host& app, std::uint8_t progress, std::string_view status, std::string_view error = {}) {
    job.running->store(false);  // a start after this event is not refused
    send(app, job.id, progress, status, error);
  }
};

asio::awaitable<void> settle() {
  asio::steady_timer t(co_await asio::this_coro::executor, kSettle);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<double> run_probe(std::string program, std::string input) {
  std::vector<std::string> argv;
  argv.push_back(std::move(program));
  argv.push_back("-i");
  argv.push_back(path_argument(input));
  common::process::RunOptions limit;
  limit.time_limit = kProbeLimit;
  auto probe = co_await common::process::run(std::move(argv), limit);
  if (!probe || probe->timed_out) co_return 0.0;
  co_return probe_duration(common::utf8::lossy(probe->err));
}

asio::awaitable<void> run_job(host::Host& app, Job job) {
  JobGuard guard{job};

  // The probe runs here, after the task is registered: an input that makes
  // ffmpeg hang holds neither the start nor a cancel meanwhile.
  auto probed = co_await (run_probe(job.program, job.input) ||
                          job.cancel->ch.async_receive(asio::as_tuple(asio::use_awaitable)));
  if (probed.index() == 1) {
    logging::info(kTarget, "Cancelling transcode task " + job.id);
    guard.end(app, 0, "cancelled");
    co_return;
  }
  job.duration = std::get<0>(probed);

  // The temporary file is made here, exclusively, so that what a failure
  // removes is known to be ours.
  const int fd = ::open(job.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    logging::error(kTarget, "Failed to spawn ffmpeg: cannot create " + debug_quoted(job.temporary) + ": " +
                                common::os_error(e));
    guard.end(app, 0, "error", "无法在输出目录中写入文件 " + job.temporary + "：" + common::os_error(e));
    co_return;
  }
  ::close(fd);
  guard.created = true;

  auto child = common::process::Child::spawn(
      job.argv, {common::process::Stdio::Discard, common::process::Stdio::Capture});
  if (!child) {
    logging::error(kTarget, "Failed to spawn ffmpeg: " + child.error());
    guard.remove_temporary();
    guard.end(app, 0, "error",
              child.error() == common::os_error(ENOENT)
                  ? "找不到 ffmpeg（" + job.program + "），请先安装 ffmpeg"
                  : "无法启动 ffmpeg（" + job.program + "）：" + child.error());
    co_return;
  }
  // Should this runner be dropped half-way (the runtime going away), its
  // ffmpeg goes with it; after a reap this does nothing.
  struct KillOnExit {
    common::process::Child& child;
    ~KillOnExit() { child.kill(); }
  } kill_on_exit{*child};

  const std::string id = job.id;
  const double duration = job.duration;
  host::Host* host = &app;
  // ffmpeg's last words: the reason it gives when it fails.
  auto last_line = std::make_shared<std::string>();
  auto on_line = [host, id, duration, last_line](common::process::Stream stream, std::string_view bytes) {
    if (stream != common::process::Stream::Err) return;
    const std::string line = common::utf8::lossy(bytes);
    const bool progress_line = line.starts_with("frame=") || line.find("time=") != std::string::npos;
    if (!progress_line) {
      const std::string text(common::utf8::trim(line));
      logging::debug(kTarget, "[FFmpeg] " + text);
      if (!text.empty()) *last_line = text.substr(0, 300);
    }
    if (duration <= 0) return;
    if (auto position = progress_position(line)) send(*host, id, progress_percent(*position, duration), "processing");
  };

  // One wait for the end of the child and for the cancel channel, neither
  // first: output that is already there may still be served before a cancel.
  auto ended = co_await (child->wait_lines(on_line) ||
                         job.cancel->ch.async_receive(asio::as_tuple(asio::use_awaitable)));

  if (ended.index() == 1) {
    // A message, or the channel closed: both cancel. Losing the race above
    // has already killed and reaped the child.
    logging::info(kTarget, "Cancelling transcode task " + job.id);
    child->kill();
    co_await settle();
    if (guard.remove_temporary())
      logging::info(kTarget, "Deleted incomplete transcode file: " + debug_quoted(job.temporary));
    guard.end(app, 0, "cancelled");
    co_return;
  }

  auto& completed = std::get<0>(ended);
  if (!completed) co_return;  // no termination report (the runtime is going away): no event

  std::string why;
  if (completed->exit_code == 0) {
    if (::rename(job.temporary.c_str(), job.output.c_str()) == 0) {
      guard.created = false;
      guard.end(app, 100, "completed");
      co_return;
    }
    const int e = errno;
    logging::error(kTarget, "Failed to move the transcoded file to " + debug_quoted(job.output) + ": " +
                                common::os_error(e));
    why = "无法保存转码结果到 " + job.output + "：" + common::os_error(e);
  } else if (completed->exit_code) {
    why = "ffmpeg 转码失败（退出码 " + std::to_string(*completed->exit_code) + "）" +
          (last_line->empty() ? "" : "：" + *last_line);
  } else {
    why = "ffmpeg 被信号 " + std::to_string(completed->signal) + " 终止";
  }
  co_await settle();
  guard.remove_temporary();
  guard.end(app, 0, "error", why);
}

}  // namespace

// ------------------------------------------------------------------ options

std::expected<TranscodeOptions, std::string> read_transcode_options(const json& value) {
  TranscodeOptions out;
  if (value.is_object()) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(std::string(kFields[i]));
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
      if (auto r = read_field(i, *it, out); !r) return std::unexpected(r.error());
    }
    return out;
  }
  if (value.is_array()) {
    if (value.size() < kFields.size())
      return std::unexpected(
          fmt::format("invalid length {}, expected struct TranscodeOptions with 6 elements", value.size()));
    for (std::size_t i = 0; i < kFields.size(); ++i)
      if (auto r = read_field(i, value[i], out); !r) return std::unexpected(r.error());
    if (value.size() > kFields.size())
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return out;
  }
  return std::unexpected(fmt::format("invalid type: {}, expected struct TranscodeOptions", describe_value(value)));
}

std::expected<void, std::string> check_transcode_options(const json& value) {
  if (auto r = read_transcode_options(value); !r) return std::unexpected(r.error());
  return {};
}

std::string debug_form(const TranscodeOptions& o) {
  return fmt::format(
      "TranscodeOptions {{ input_path: {}, output_dir: {}, format: {}, resolution: {}, quality: {}, hdr_to_sdr: {} }}",
      debug_quoted(o.input_path), debug_quoted(o.output_dir), debug_quoted(o.format), debug_quoted(o.resolution),
      debug_quoted(o.quality), o.hdr_to_sdr);
}

std::string output_path(const TranscodeOptions& o) {
  // The last normal component of the input path (trailing "/" and "." do
  // not count; ".." has no name), then its stem: all before the last "."
  // unless that "." begins the name.
  std::string_view path = o.input_path;
  std::optional<std::string_view> name;
  for (std::size_t at = 0; at <= path.size();) {
    auto next = path.find('/', at);
    if (next == std::string_view::npos) next = path.size();
    const auto piece = path.substr(at, next - at);
    if (!piece.empty() && piece != ".") name = piece;
    at = next + 1;
  }
  std::string stem = "output";
  if (name && *name != "..") {
    auto s = *name;
    const auto dot = s.rfind('.');
    if (dot != std::string_view::npos && dot > 0) s = s.substr(0, dot);
    if (!s.empty() && common::utf8::lossy(s) == s) stem = std::string(s);
  }
  const std::string file = stem + "_transcoded." + o.format;
  if (o.output_dir.empty()) return file;
  if (o.output_dir.back() == '/') return o.output_dir + file;
  return o.output_dir + "/" + file;
}

std::string path_argument(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

std::vector<std::string> ffmpeg_args(const TranscodeOptions& o, const std::string& output) {
  std::vector<std::string> a = {"-y", "-hwaccel", "auto", "-i", path_argument(o.input_path)};
  const bool h264 = h264_format(o.format);
  if (h264)
    a.insert(a.end(), {"-c:v", std::string(kVideoEncoder), "-c:a", "aac", "-profile:a", "aac_low", "-b:a", "128k",
                       "-ar", "44100", "-ac", "2"});
  const Rates r = rates_of(o.resolution);
  std::vector<std::string> filters;
  if (o.hdr_to_sdr) filters.emplace_back(kToneMap);
  if (r.scale) filters.emplace_back(r.scale);
  if (!filters.empty()) {
    std::string joined;
    for (const auto& f : filters) joined += (joined.empty() ? "" : ",") + f;
    a.insert(a.end(), {"-vf", joined});
  }
  a.insert(a.end(), {"-r", "30"});
  if (h264) {
    a.insert(a.end(), {"-b:v", r.bitrate, "-maxrate", r.maxrate, "-bufsize", r.maxrate});
    if (o.format != "mkv") a.insert(a.end(), {"-movflags", "+faststart"});
    a.insert(a.end(), {"-profile:v", "main", "-pix_fmt", "yuv420p"});
  }
  a.push_back(path_argument(output));
  return a;
}

double probe_duration(std::string_view err) { return first_clock(err, "Duration: ").value_or(0.0); }

std::optional<double> progress_position(std::string_view line) { return first_clock(line, "time="); }

std::uint8_t progress_percent(double position, double duration) {
  const double p = position / duration * 100.0;
  unsigned v = 0;
  if (std::isnan(p) || p <= 0) v = 0;
  else if (p >= 255) v = 255;
  else v = unsigned(p);
  return std::uint8_t(std::min(v, 99u));
}

std::string ffmpeg_program(const TranscodeState& state) {
  if (!state.ffmpeg.empty()) return state.ffmpeg;
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    const auto beside = exe.parent_path() / "ffmpeg";
    if (fs::is_regular_file(beside, ec)) return beside.string();
  }
  return "ffmpeg";
}

// ------------------------------------------------------------------ commands

awaitable<Outcome> start_transcode_task(host::Host& app, TranscodeState& state, std::string id, json options) {
  auto o = read_transcode_options(options);
  if (!o) co_return std::unexpected("invalid args `options` for command `start_transcode_task`: " + o.error());
  co_return co_await start_transcode_task(app, state, std::move(id), std::move(*o));
}

awaitable<Outcome> start_transcode_task(host::Host& app, TranscodeState& state, std::string id,
                                        TranscodeOptions options) {
  logging::info(kTarget, "Starting transcode task: " + id + " with " + debug_form(options));
  struct stat st;
  if (::stat(options.input_path.c_str(), &st) != 0) co_return std::unexpected(std::string(kInputMissing));
  Job job;
  job.id = id;
  job.output = output_path(options);
  // Refused early, before the probe; the registration checks again.
  if (auto why = refusal(state, id, job.output)) co_return std::unexpected(std::string(*why));
  job.program = ffmpeg_program(state);
  job.input = options.input_path;
  if (h264_format(options.format)) logging::info(kTarget, "Using video encoder: " + std::string(kVideoEncoder));
  // What a crashed conversion into this folder left behind goes first.
  const auto folder = fs::path(job.output).parent_path();
  (void)common::remove_dead_temporaries(folder.empty() ? fs::path(".") : folder);
  job.temporary = temporary_beside(job.output);
  job.argv = ffmpeg_args(options, job.temporary);
  job.argv.insert(job.argv.begin(), job.program);
  job.cancel = std::make_shared<CancelSender::Channel>(app.executor());
  job.running = std::make_shared<std::atomic<bool>>(true);

  if (auto why = register_task(state, id, job.output, job.cancel, job.running))
    co_return std::unexpected(std::string(*why));
  // On a strand of its own (the group's): the job awaits with the awaitable
  // operators (see DEVELOPING).
  state.runners->spawn(app.executor(), run_job(app, std::move(job)), "transcode " + id);
  co_return nullptr;
}

namespace {

// Called with the state's lock held.
void cancel_locked(TranscodeTaskInfo& info) {
  if (!info.cancel_sender) return;
  auto sender = std::move(*info.cancel_sender);
  info.cancel_sender.reset();
  (void)sender.try_send();
}  // the sender goes here, closing the channel

}  // namespace

Outcome cancel_transcode_task(TranscodeState& state, const std::string& id) {
  std::lock_guard lock(state.mutex);
  if (auto it = state.tasks.find(id); it != state.tasks.end()) cancel_locked(it->second);
  return nullptr;
}

void cancel_all_transcode_tasks(TranscodeState& state) {
  std::lock_guard lock(state.mutex);
  for (auto& [id, info] : state.tasks) cancel_locked(info);
}

}  // namespace transcode
