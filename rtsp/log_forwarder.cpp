#include "rtsp/log_forwarder.hpp"

#include "common/debug_form.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "host/host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <mutex>

namespace publisher::legacy_rtsp {

namespace {

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }
template <std::size_t N>
bool contains_any(std::string_view s, const std::array<std::string_view, N>& texts) {
  return std::any_of(texts.begin(), texts.end(), [&](std::string_view t) { return contains(s, t); });
}

std::optional<std::string> trimmed(std::string_view chunk) {
  std::string text = common::utf8::lossy(chunk);
  std::string line(common::utf8::trim(text));
  if (line.empty()) return std::nullopt;
  return line;
}

void log_and_emit(host::Host& app, const char* event_name, const std::string& text) {
  common::logging::info(kRtspLogTarget, text);
  try {
    app.emit(event_name, nlohmann::json(text));
  } catch (...) {
  }
}

void debug_hook(const std::string& hypothesis, const char* location, const char* message, std::string_view label,
                const std::string& line) {
  report_debug_event("pre-fix", hypothesis, location, message, {{"prefix", label}, {"line", line}});
}

}  // namespace

bool is_noisy_ffmpeg_line(std::string_view line) {
  static constexpr std::array<std::string_view, 9> kNoise = {
      "NSKVONotifying_AVCaptureScreenInput", "Selected pixel format", "Supported pixel formats",
      "Overriding selected pixel format",   "uyvy422",               "yuyv422",
      "nv12",                               "0rgb",                  "bgr0"};
  static constexpr std::array<std::string_view, 3> kRescue = {"Error", "frame=", "Output #"};
  return contains_any(line, kNoise) && !contains_any(line, kRescue);
}

bool is_media_server_noise(std::string_view line) {
  static constexpr std::array<std::string_view, 4> kWhole = {"# header:", "# request:", "# response:", "# content:"};
  static constexpr std::array<std::string_view, 8> kPrefix = {
      "GET /index/api/", "POST /index/api/", "Accept-Encoding :", "Connection :",
      "Content-Type :",  "Cookie :",         "Host :",            "User-Agent :"};
  static constexpr std::array<std::string_view, 4> kContains = {
      "WebApi.cpp:285 http api debug", "mediakit::RtspSession on err: 1(end of file)",
      "RTSP播放器(//)断开:end of file", "~mediakit::RtspSession"};
  if (std::find(kWhole.begin(), kWhole.end(), line) != kWhole.end()) return true;
  if (std::any_of(kPrefix.begin(), kPrefix.end(), [&](std::string_view p) { return line.starts_with(p); }))
    return true;
  return contains_any(line, kContains);
}

std::optional<std::string> forwarded_stderr_line(std::string_view label, std::string_view chunk) {
  auto line = trimmed(chunk);
  if (!line) return std::nullopt;
  if (label == kFfmpegLabel && is_noisy_ffmpeg_line(*line)) return std::nullopt;
  return "[" + std::string(label) + "] " + *line;
}

std::optional<std::string> forwarded_stdout_line(std::string_view label, std::string_view chunk) {
  auto line = trimmed(chunk);
  if (!line) return std::nullopt;
  if (label == kMediaServerLabel && is_media_server_noise(*line)) return std::nullopt;
  return "[" + std::string(label) + " STDOUT] " + *line;
}

std::string exit_line(std::string_view label, std::optional<int> code) {
  return "[" + std::string(label) + " EXIT] Process terminated with code " +
         common::debug_text(code);
}

std::vector<std::string> OutputLimiter::admit(const std::string& text, common::RateClock::time_point now) {
  std::vector<std::string> out;
  if (text == last_) {
    if (last_shown_) ++repeats_;
    else ++dropped_;
    return out;
  }
  last_ = text;
  if (repeats_) out.push_back(repeated_line());
  last_shown_ = bucket_.take(now);
  if (!last_shown_) {
    ++dropped_;
    return out;
  }
  if (dropped_) out.push_back(dropped_line());
  out.push_back(text);
  return out;
}

std::string OutputLimiter::repeated_line() {
  const auto n = std::exchange(repeats_, 0);
  return "[" + label_ + "] the line before was repeated " + std::to_string(n) + (n == 1 ? " more time" : " more times");
}

std::string OutputLimiter::dropped_line() {
  const auto n = std::exchange(dropped_, 0);
  return "[" + label_ + "] " + std::to_string(n) + (n == 1 ? " line" : " lines") + " not shown: more than " +
         std::to_string(static_cast<long>(per_second_)) + " lines a second";
}

std::vector<std::string> OutputLimiter::flush() {
  std::vector<std::string> out;
  if (repeats_) out.push_back(repeated_line());
  if (dropped_) out.push_back(dropped_line());
  return out;
}

namespace {

struct ForwardedOutput {
  explicit ForwardedOutput(const char* l) : limiter(l) {}
  std::mutex m;
  OutputLimiter limiter;
  bool done = false;
};

// Counts held back while the child is quiet come out within a second.
boost::asio::awaitable<void> report_held_counts(host::Host* host, std::shared_ptr<ForwardedOutput> shared,
                                                const char* event_name) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::lock_guard lock(shared->m);
    if (shared->done) co_return;
    for (auto& line : shared->limiter.flush()) log_and_emit(*host, event_name, line);
    if (ec == boost::asio::error::operation_aborted) co_return;  // its group's cancellation
  }
}

boost::asio::awaitable<void> forward_output(host::Host* host, std::shared_ptr<ForwardedOutput> shared,
                                            SharedChild child, const char* event_name, const char* label) {
  const std::string_view lbl = label;
  const bool ffmpeg = lbl == kFfmpegLabel;
  // False when the line was held back (the debug hook skips it too).
  auto pass = [&](const std::string& text) {
    std::lock_guard lock(shared->m);
    const auto lines = shared->limiter.admit(text, common::RateClock::now());
    for (auto& line : lines) log_and_emit(*host, event_name, line);
    return !lines.empty() && lines.back() == text;
  };
  auto on_line = [&](common::process::Stream stream, std::string_view chunk) {
    if (stream == common::process::Stream::Err) {
      auto text = forwarded_stderr_line(lbl, chunk);
      if (!text || !pass(*text)) return;
      const std::string line = text->substr(lbl.size() + 3);
      if (ffmpeg && (contains(line, "Input #") || contains(line, "Output #") || contains(line, "Stream #") ||
                     contains(line, "frame=") || contains(line, "speed=")))
        debug_hook(contains(line, "frame=") || contains(line, "speed=") ? "B" : "A",
                   "legacy_rtsp:spawn_log_forwarder:stderr", "[DEBUG] RTSP FFmpeg stderr snapshot", lbl, line);
    } else {
      auto text = forwarded_stdout_line(lbl, chunk);
      if (!text || !pass(*text)) return;
      const std::string line = text->substr(lbl.size() + 10);
      if (ffmpeg && (contains(line, "Input #") || contains(line, "Output #") || contains(line, "Stream #") ||
                     contains(line, "frame=")))
        debug_hook(contains(line, "frame=") ? "B" : "A", "legacy_rtsp:spawn_log_forwarder:stdout",
                   "[DEBUG] RTSP FFmpeg stdout snapshot", lbl, line);
    }
  };
  // A cancelled wait kills and reaps the child and ends with "cancelled".
  auto done = co_await child->wait_lines(on_line);
  {
    std::lock_guard lock(shared->m);
    shared->done = true;
    for (auto& line : shared->limiter.flush()) log_and_emit(*host, event_name, line);
  }
  // The exit line always goes out: the page watches for it.
  if (!done)
    log_and_emit(*host, event_name, "[" + std::string(lbl) + " ERROR] " + done.error());
  else
    log_and_emit(*host, event_name, exit_line(lbl, done->exit_code));
}

}  // namespace

void spawn_log_forwarder(host::Host& app, common::TaskGroup& tasks, SharedChild child, const char* event_name,
                         const char* label) {
  auto shared = std::make_shared<ForwardedOutput>(label);
  tasks.spawn(app.executor(), report_held_counts(&app, shared, event_name), std::string(label) + " log ticker");
  tasks.spawn(app.executor(), forward_output(&app, shared, std::move(child), event_name, label),
              std::string(label) + " log forwarder");
}

void record_rtsp_log(host::Host& app, std::string line) {
  auto g = app.state<StreamingState>().recent_logs.lock();
  if (!g) return;
  if ((*g)->size() >= kRtspHistoryCap) (*g)->pop_front();
  (*g)->push_back(std::move(line));
}

void emit_runtime_log(host::Host& app, std::string_view message) {
  const std::string text(message);
  common::logging::info(kRtspLogTarget, text);
  record_rtsp_log(app, text);
  try {
    app.emit(kFfmpegLogEvent, nlohmann::json(text));
  } catch (...) {
  }
}

}  // namespace publisher::legacy_rtsp
