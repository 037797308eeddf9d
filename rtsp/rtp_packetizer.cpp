// RTP over the RTSP connection: H.264 as single NAL unit packets and FU-A
// fragments, AAC as one AAC-hbr access unit per packet, timestamps from
// capture times that never go backwards, and the RTCP sender reports that
// map them to wall-clock time.
#include "rtsp/rtsp_publish_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace publisher::native_rtsp_publisher {

std::uint32_t next_rtp_timestamp(RtpTrackState& track, std::optional<std::uint64_t> pts_ns,
                                 std::optional<std::uint64_t> origin) {
  const bool timed = pts_ns && origin && !track.count_mode;
  std::uint32_t chosen = 0;
  if (timed) {
    const unsigned __int128 elapsed = *pts_ns > *origin ? *pts_ns - *origin : 0;
    // The RTP clock wraps (RFC 3550 5.1); so does this.
    const auto candidate = static_cast<std::uint32_t>((elapsed * track.clock_rate + 500000000u) / 1000000000u);
    chosen = candidate;
    if (track.last_timestamp && static_cast<std::int32_t>(candidate - *track.last_timestamp) <= 0)
      chosen = *track.last_timestamp + 1;
  } else if (track.last_timestamp) {
    chosen = *track.last_timestamp + track.timestamp_step;  // wraps
  } else if (pts_ns && origin) {
    const unsigned __int128 elapsed = *pts_ns > *origin ? *pts_ns - *origin : 0;
    chosen = static_cast<std::uint32_t>((elapsed * track.clock_rate + 500000000u) / 1000000000u);
  }
  track.last_timestamp = chosen;
  return chosen;
}

std::uint64_t ntp_timestamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::uint64_t u = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  const std::uint64_t secs = u / 1000000000u + 2208988800u;  // 1900 to 1970
  const std::uint64_t frac = ((u % 1000000000u) << 32) / 1000000000u;
  return (secs << 32) | frac;
}

std::vector<std::uint8_t> build_sender_report(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtp_timestamp,
                                              std::uint32_t packets, std::uint32_t octets, std::string_view cname) {
  std::vector<std::uint8_t> out;
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  };
  out.push_back(0x80);  // V=2, no padding, no report blocks
  out.push_back(200);   // SR
  u16(6);               // 28 bytes
  u32(ssrc);
  u32(static_cast<std::uint32_t>(ntp >> 32));
  u32(static_cast<std::uint32_t>(ntp));
  u32(rtp_timestamp);
  u32(packets);
  u32(octets);
  // SDES: one chunk, the CNAME item, a null item, padded to 32 bits.
  const std::size_t name_len = std::min<std::size_t>(cname.size(), 255);
  std::size_t chunk = 4 + 2 + name_len + 1;
  chunk = (chunk + 3) / 4 * 4;
  out.push_back(0x81);  // V=2, one chunk
  out.push_back(202);   // SDES
  u16(static_cast<std::uint32_t>(chunk / 4));  // (4 + chunk) / 4 - 1
  const std::size_t begin = out.size();
  u32(ssrc);
  out.push_back(1);  // CNAME
  out.push_back(static_cast<std::uint8_t>(name_len));
  out.insert(out.end(), cname.begin(), cname.begin() + static_cast<std::ptrdiff_t>(name_len));
  while (out.size() - begin < chunk) out.push_back(0);
  return out;
}

std::expected<void, std::string> write_interleaved_rtp(RtspByteStream& stream, RtpTrackState& track, ByteSpan payload,
                                                       bool marker, std::uint32_t ts) {
  const std::size_t rtp_len = 12 + payload.size();
  if (rtp_len > 65535) return std::unexpected(fmt::format("RTP packet too large for RTSP interleaved framing: {}", rtp_len));
  std::vector<std::uint8_t> frame(4 + rtp_len);
  std::uint8_t* p = frame.data();
  p[0] = 0x24;
  p[1] = track.interleaved_channel;
  p[2] = static_cast<std::uint8_t>(rtp_len >> 8);
  p[3] = static_cast<std::uint8_t>(rtp_len);
  p[4] = 0x80;
  p[5] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (track.payload_type & 0x7F));
  p[6] = static_cast<std::uint8_t>(track.sequence >> 8);
  p[7] = static_cast<std::uint8_t>(track.sequence);
  for (int i = 0; i < 4; ++i) {
    p[8 + i] = static_cast<std::uint8_t>(ts >> (24 - 8 * i));
    p[12 + i] = static_cast<std::uint8_t>(track.ssrc >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), p + 16);
  if (auto w = stream.write_all(frame.data(), frame.size()); !w)
    return std::unexpected("Failed to write RTP packet into RTSP TCP session: " + w.error());
  ++track.sequence;  // wraps at 65535
  ++track.packets_sent;
  track.octets_sent += static_cast<std::uint32_t>(payload.size());
  return {};
}

std::expected<void, std::string> RtspTcpPublisher::send_video_access_unit(const h264::H264AccessUnit& unit,
                                                                          std::optional<std::uint64_t> pts_ns) {
  const auto stream = unit.annex_b_with_parameter_sets();
  const auto nals = split_annex_b_nals(stream);
  if (nals.empty()) return std::unexpected(std::string("Native RTSP publisher received empty H264 access unit"));
  const std::uint32_t ts = next_rtp_timestamp(video_track, pts_ns, media_time_origin);
  constexpr std::size_t kFragmentData = kRtpPayloadLimit - 2;
  std::vector<std::uint8_t> fu;
  fu.reserve(kRtpPayloadLimit);
  for (std::size_t n = 0; n < nals.size(); ++n) {
    const ByteSpan nal = nals[n];
    const bool last_nal = n + 1 == nals.size();
    if (nal.size() <= kRtpPayloadLimit) {
      if (auto r = write_interleaved_rtp(*socket, video_track, nal, last_nal, ts); !r) return r;
      continue;
    }
    const std::uint8_t header = nal[0];
    const std::uint8_t indicator = static_cast<std::uint8_t>((header & 0xE0) | 28);
    std::size_t offset = 1;
    while (offset < nal.size()) {
      const std::size_t take = std::min(kFragmentData, nal.size() - offset);
      const bool first = offset == 1, end = offset + take == nal.size();
      fu.assign({indicator, static_cast<std::uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | (header & 0x1F))});
      fu.insert(fu.end(), nal.begin() + static_cast<std::ptrdiff_t>(offset),
                nal.begin() + static_cast<std::ptrdiff_t>(offset + take));
      if (auto r = write_interleaved_rtp(*socket, video_track, fu, end && last_nal, ts); !r) return r;
      offset += take;
    }
  }
  return {};
}

std::expected<void, std::string> RtspTcpPublisher::send_audio_packet(
    const native_system_audio_stream::NativeEncodedAudioPacket& packet) {
  if (!audio_track)
    return std::unexpected(std::string("Native RTSP publisher attempted to send audio without an audio track"));
  const std::uint32_t ts = next_rtp_timestamp(*audio_track, packet.pts_ns, media_time_origin);
  const std::size_t len = packet.payload.size();
  if (len > 8191)
    return std::unexpected(fmt::format("AAC access unit too large for RFC 3640 single-AU header: {} bytes", len));
  std::vector<std::uint8_t> payload;
  payload.reserve(4 + len);
  const auto au_header = static_cast<std::uint16_t>(len << 3);
  payload.insert(payload.end(), {0x00, 0x10, static_cast<std::uint8_t>(au_header >> 8), static_cast<std::uint8_t>(au_header)});
  payload.insert(payload.end(), packet.payload.begin(), packet.payload.end());
  if (payload.size() > kRtpPayloadLimit)
    return std::unexpected(
        fmt::format("AAC RTP payload too large for current interleaved transport limit: {} bytes", payload.size()));
  return write_interleaved_rtp(*socket, *audio_track, payload, true, ts);
}

}  // namespace publisher::native_rtsp_publisher

namespace publisher::native_rtsp_publisher {

std::optional<std::uint32_t> RtspTcpPublisher::rtp_time_at(const RtpTrackState& track, std::uint64_t capture_ns) const {
  if (!media_time_origin) return std::nullopt;
  const unsigned __int128 elapsed = capture_ns > *media_time_origin ? capture_ns - *media_time_origin : 0;
  return static_cast<std::uint32_t>((elapsed * track.clock_rate + 500000000u) / 1000000000u);
}

std::expected<void, std::string> RtspTcpPublisher::maybe_send_sender_reports() {
  return maybe_send_sender_reports(Clock::now(), std::chrono::system_clock::now());
}

std::expected<void, std::string> RtspTcpPublisher::maybe_send_sender_reports(Clock::time_point now,
                                                                             std::chrono::system_clock::time_point wall) {
  constexpr auto kReportInterval = std::chrono::seconds(5);
  const auto capture_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  const std::uint64_t ntp = ntp_timestamp(wall);
  auto one = [&](RtpTrackState& track, std::optional<Clock::time_point>& at) -> std::expected<void, std::string> {
    if (track.packets_sent == 0 || (at && now - *at < kReportInterval)) return {};
    const auto rtp = rtp_time_at(track, capture_ns);
    if (!rtp) return {};
    const auto report = build_sender_report(track.ssrc, ntp, *rtp, track.packets_sent, track.octets_sent, cname);
    std::vector<std::uint8_t> frame = {0x24, static_cast<std::uint8_t>(track.interleaved_channel + 1),
                                       static_cast<std::uint8_t>(report.size() >> 8),
                                       static_cast<std::uint8_t>(report.size())};
    frame.insert(frame.end(), report.begin(), report.end());
    if (auto w = socket->write_all(frame.data(), frame.size()); !w)
      return std::unexpected("Failed to write RTCP sender report into RTSP TCP session: " + w.error());
    at = now;
    return {};
  };
  if (auto r = one(video_track, video_report_at); !r) return r;
  if (audio_track)
    if (auto r = one(*audio_track, audio_report_at); !r) return r;
  return {};
}

}  // namespace publisher::native_rtsp_publisher
