// RTP over the RTSP connection: H.264 as single NAL unit packets and FU-A
// fragments, AAC as one AAC-hbr access unit per packet, timestamps from
// capture times that never go backwards or leap more than ten frames.
#include "rtsp/rtsp_publish_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace publisher::native_rtsp_publisher {

std::uint32_t next_rtp_timestamp(RtpTrackState& track, std::optional<std::uint64_t> pts_ns,
                                 std::optional<std::uint64_t> origin) {
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t candidate = 0;
  const bool timed = pts_ns && origin;
  if (timed) {
    const unsigned __int128 elapsed = *pts_ns > *origin ? *pts_ns - *origin : 0;
    const unsigned __int128 ticks = elapsed * track.clock_rate / 1000000000u;
    candidate = static_cast<std::uint32_t>(std::min<unsigned __int128>(ticks, kMax32));
  }
  const std::uint32_t max_jump = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(track.timestamp_step) * 10, kMax32));
  std::uint32_t chosen;
  if (!track.last_timestamp) {
    chosen = candidate;
  } else {
    const std::uint32_t last = *track.last_timestamp;
    const std::uint32_t stepped = last + track.timestamp_step;  // wraps
    if (track.count_mode || !timed)
      chosen = stepped;
    else
      chosen = candidate > last && candidate - last <= max_jump ? candidate : stepped;
  }
  track.last_timestamp = chosen;
  return chosen;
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
