#include "direct/session.hpp"

#include "common/json_text.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace direct {

namespace log = common::logging;

// --- cells -----------------------------------------------------------------------------------

AbrState AbrState::create(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate_kbps) {
  AbrState s;
  s.bitrate_kbps = std::make_shared<common::Poisonable<std::uint32_t>>(bitrate_kbps);
  s.fps_cap = std::make_shared<common::Poisonable<std::uint32_t>>(fps);
  s.tier = std::make_shared<common::Poisonable<std::uint32_t>>(3u);
  s.keyframe_requested = std::make_shared<std::atomic<bool>>(false);
  s.video_params = std::make_shared<common::Poisonable<VideoParams>>(VideoParams{width, height, fps, bitrate_kbps});
  s.controller = std::make_shared<common::Poisonable<std::unique_ptr<AdaptiveStreamingController>>>();
  return s;
}

namespace {
template <class T>
T read_cell(common::Poisonable<T>& cell) {
  auto g = cell.lock();
  return g ? **g : T{};
}
template <class T>
void write_cell(common::Poisonable<T>& cell, T v) {
  if (auto g = cell.lock()) **g = v;
}
}  // namespace

std::uint32_t AbrState::read_bitrate_kbps() const { return read_cell(*bitrate_kbps); }
std::uint32_t AbrState::read_fps_cap() const { return read_cell(*fps_cap); }
std::uint32_t AbrState::read_tier() const { return read_cell(*tier); }
VideoParams AbrState::read_video_params() const { return read_cell(*video_params); }

std::string build_video_config(const AbrState& abr) {
  const VideoParams p = abr.read_video_params();
  const std::uint32_t cap = abr.read_fps_cap();
  const std::uint32_t kbps = abr.read_bitrate_kbps();
  return fmt::format("VIDEO_CONFIG|width={}|height={}|fps={}|targetFps={}|bitrateKbps={}|maxBitrateKbps={}|"
                     "playMode=low_latency",
                     p.width, p.height, p.fps, cap, kbps, kbps);
}

TidelinkSessionStats::TidelinkSessionStats(std::string id, bool audio)
    : session_id(std::move(id)), started_at(Clock::now()), audio_enabled(audio) {}

// --- delegate --------------------------------------------------------------------------------

void DirectAbrDelegate::execute_action(AbrAction action) {
  if (auto* a = std::get_if<abr_action::SetBitrate>(&action)) {
    const std::uint32_t kbps = a->bps / 1000;
    write_cell(*abr_.bitrate_kbps, kbps);
    if (auto g = abr_.video_params->lock()) (*g)->bitrate_kbps = kbps;
    log::info(kStreamTarget, fmt::format("tidelink-tcp-abr | SetBitrate {} kbps, reason: {}", kbps, a->reason));
    control_tx_.send(build_video_config(abr_));
  } else if (auto* f = std::get_if<abr_action::SetFpsCap>(&action)) {
    write_cell(*abr_.fps_cap, f->fps);
    if (auto g = abr_.video_params->lock()) (*g)->fps = f->fps;
    log::info(kStreamTarget, fmt::format("tidelink-tcp-abr | SetFpsCap {} fps, reason: {}", f->fps, f->reason));
    control_tx_.send(build_video_config(abr_));
  } else if (auto* t = std::get_if<abr_action::SetTier>(&action)) {
    write_cell(*abr_.tier, t->tier);
    log::info(kStreamTarget, fmt::format("tidelink-tcp-abr | SetTier {}, reason: {}", t->tier, t->reason));
  } else if (auto* l = std::get_if<abr_action::Log>(&action)) {
    log::info(kStreamTarget, l->text);
  }
}

// --- numbers ---------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  // from_chars also reads "nan(...)" and hexadecimal-free forms only; refuse the former.
  if (s.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small: infinity or zero, as a decimal reader rounds.
    const bool tiny = s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    end = s.data() + s.size();
    ec = {};
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

// --- TV bitrate actions ----------------------------------------------------------------------

namespace {
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}
}  // namespace

void handle_abr_action(std::string_view message, const AbrState& abr, const ControlSender& control_tx) {
  std::optional<std::string_view> type;
  std::optional<std::optional<std::uint64_t>> bps, fps, tier;
  const auto parts = split(message, '|');
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto p = parts[i];
    if (p.starts_with("type=")) type = p.substr(5);
    else if (p.starts_with("bps=")) bps = parse_unsigned(p.substr(4), std::numeric_limits<std::uint64_t>::max());
    else if (p.starts_with("fps=")) fps = parse_unsigned(p.substr(4), 0xFFFFFFFFull);
    else if (p.starts_with("tier=")) tier = parse_unsigned(p.substr(5), 0xFFFFFFFFull);
  }
  if (type == "set_bitrate" && bps && *bps) {
    // A quotient beyond 32 bits is kept at the largest value.
    const auto kbps = static_cast<std::uint32_t>(std::min<std::uint64_t>(**bps / 1000, 0xFFFFFFFFull));
    write_cell(*abr.bitrate_kbps, kbps);
    if (auto g = abr.video_params->lock()) (*g)->bitrate_kbps = kbps;
  } else if (type == "set_fps_cap" && fps && *fps) {
    const auto v = static_cast<std::uint32_t>(**fps);
    write_cell(*abr.fps_cap, v);
    if (auto g = abr.video_params->lock()) (*g)->fps = v;
  } else if (type == "set_tier" && tier && *tier) {
    write_cell(*abr.tier, static_cast<std::uint32_t>(**tier));
  }
  control_tx.send(build_video_config(abr));
}

// --- control messages ------------------------------------------------------------------------

namespace {

void read_health(std::string_view text, ReceiverHealthReport& r, TidelinkSessionStats& s) {
  for (auto piece : split(text, '|')) {
    const auto kv = split(piece, '=');
    if (kv.size() != 2) continue;
    const auto key = kv[0];
    const auto value = kv[1];
    auto u32 = [&] { return parse_unsigned(value, 0xFFFFFFFFull); };
    auto u64 = [&] { return parse_unsigned(value, std::numeric_limits<std::uint64_t>::max()); };
    if (key == "fps") {
      if (auto v = u32()) r.fps = static_cast<std::uint32_t>(*v);
    } else if (key == "targetFps") {
      if (auto v = u32()) r.target_fps = static_cast<std::uint32_t>(*v);
    } else if (key == "rttMs") {
      if (auto v = parse_float(value)) {
        s.rtt_ms_sum.add(*v);
        ++s.rtt_ms_samples;
        const double c = std::isnan(*v) ? 0.0 : std::clamp(*v, 0.0, 4294967295.0);
        r.rtt_ms = static_cast<std::uint32_t>(c);
      }
    } else if (key == "e2eMs") {
      if (auto v = parse_float(value)) {
        s.e2e_ms_sum.add(*v);
        ++s.e2e_ms_samples;
      }
    } else if (key == "recvKbps") {
      if (auto v = parse_float(value)) {
        s.recv_kbps_sum.add(*v);
        ++s.recv_kbps_samples;
        r.recv_kbps = *v;
      }
    } else if (key == "renderFps") {
      if (auto v = parse_float(value)) {
        s.render_fps_sum.add(*v);
        ++s.render_fps_samples;
        r.render_fps = *v;
      }
    } else if (key == "avDeltaUs") {
      if (auto v = parse_float(value); v && *v > -9e18) {
        s.av_delta_us_abs_sum.add(std::fabs(*v));
        ++s.av_delta_us_samples;
      }
    } else if (key == "overloaded") {
      r.overloaded = value == "1" || value == "true";
    } else if (key == "videoCodec") {
      if (!value.empty())
        if (auto g = s.video_codec.lock()) **g = std::string(value);
    } else if (key == "lossPercent") {
      if (auto v = parse_float(value)) {
        s.loss_percent_sum.add(*v);
        ++s.loss_percent_samples;
        r.loss_percent = static_cast<float>(*v);
      }
    } else if (key == "decodeInFps") {
      if (auto v = parse_float(value)) r.decode_in_fps = *v;
    } else if (key == "recvVideoFps") {
      if (auto v = parse_float(value)) r.recv_video_fps = *v;
    } else if (key == "decodeTimeMs") {
      if (auto v = parse_float(value)) {
        s.decode_time_ms_sum.add(*v);
        ++s.decode_time_ms_samples;
        r.decode_time_ms = *v;
      }
    } else if (key == "videoDropTotal") {
      if (auto v = u64()) s.tv_video_drop_total = *v;
    } else if (key == "videoBytesTotal") {
      if (auto v = u64()) s.tv_video_bytes_total = *v;
    } else if (key == "videoSyncDropTotal") {
      if (auto v = u64()) s.tv_video_sync_drop_total = *v;
    }
  }
}

void health_report(std::string_view text, const AbrState& abr, TidelinkSessionStats& stats) {
  if (text.starts_with("HEALTH_REPORT|")) text.remove_prefix(14);
  ReceiverHealthReport report;
  read_health(text, report, stats);
  auto g = abr.controller->lock();
  if (!g || !**g) return;
  const double secs = std::chrono::duration<double>(Clock::now() - stats.started_at).count();
  (**g)->sender_fps = secs > 0 ? static_cast<double>(stats.video_frames_sent.load()) / secs : 0.0;
  (**g)->on_receiver_health(report);
}

}  // namespace

void handle_control_message(const ControlSender& control_tx, std::string_view text, const AbrState& abr,
                            TidelinkSessionStats& stats) {
  if (text.starts_with("PING|")) return;
  if (text.starts_with("HELLO|role=tv") || text.starts_with("ADAPTIVE_LOG|")) return;
  if (text.find("overloaded=") != std::string_view::npos || text.starts_with("HEALTH_REPORT|")) {
    health_report(text, abr, stats);
    return;
  }
  if (text.size() < 11) return;
  if (text.starts_with("ABR_ACTION|")) {
    handle_abr_action(text, abr, control_tx);
    return;
  }
  if (text.starts_with("REQUEST_KEYFRAME|")) {
    log::warn(kStreamTarget, "tidelink-tcp | TV requested keyframe: " + std::string(text));
    abr.keyframe_requested->exchange(true);
  }
}

// --- warning ---------------------------------------------------------------------------------

void emit_network_warning(host::Host& app, const std::string& session_id, const std::string& channel,
                          const std::string& host, std::uint16_t port, std::uint32_t consecutive_timeouts) {
  nlohmann::ordered_json w = nlohmann::ordered_json::object();
  w["session_id"] = session_id;
  w["channel"] = channel;
  w["host"] = host;
  w["port"] = port;
  w["error_kind"] = "timed_out";
  w["consecutive_timeouts"] = consecutive_timeouts;
  w["message"] = fmt::format(
      "已成功唤醒电视并完成协商，但 {} 端口 {}:{} 连续 {} 次连接超时（每次 5 秒）。数据端口疑似被防火墙或路由器静默丢弃，"
      "请检查 Windows 防火墙、安全软件或路由器是否拦截了青禾投屏的连接。",
      channel, host, port, consecutive_timeouts);
  try {
    app.emit("tidelink-network-warning", common::json_text(w));
  } catch (...) {
    // A failed emission is not the channel's concern.
  }
}

// --- AAC configuration -----------------------------------------------------------------------

std::expected<AdtsConfig, std::string> adts_config_from_audio_specific_config(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::unexpected(std::string("AudioSpecificConfig must contain at least 2 bytes"));
  const std::uint8_t object_type = bytes[0] >> 3;
  const std::uint8_t index = static_cast<std::uint8_t>(((bytes[0] & 0x07) << 1) | (bytes[1] >> 7));
  const std::uint8_t channels = (bytes[1] >> 3) & 0x0F;
  if (object_type == 0) return std::unexpected(std::string("Unsupported AAC audio object type: 0"));
  if (index > 12)
    return std::unexpected("Unsupported AAC sample rate index in AudioSpecificConfig: " + std::to_string(index));
  if (channels == 0 || channels >= 8)
    return std::unexpected("Unsupported AAC channel config in AudioSpecificConfig: " + std::to_string(channels));
  return AdtsConfig{static_cast<std::uint8_t>(object_type - 1), index, channels};
}

}  // namespace direct
