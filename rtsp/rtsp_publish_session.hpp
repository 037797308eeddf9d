#pragma once
// The program's own RTSP publishing client: one TCP connection to the media
// server carrying ANNOUNCE / SETUP / RECORD / GET_PARAMETER / TEARDOWN and,
// once recording, the interleaved RTP packets of the H.264 track (channels
// 0-1) and the AAC track (2-3). Used by the publisher thread alone.
#include "capture/publisher/h264.hpp"
#include "capture/publisher/native_system_audio_stream.hpp"
#include "rtsp/rtsp_response.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace host {
class Host;
}

namespace publisher::native_rtsp_publisher {

using ByteSpan = std::span<const std::uint8_t>;

// A connected TCP socket with no-delay and 1.2 s read and write time-outs.
std::expected<std::unique_ptr<RtspByteStream>, std::string> connect_tcp_stream(const std::string& target);

struct RtspAudioTrackConfig {
  std::vector<std::uint8_t> audio_specific_config;
  std::uint32_t sample_rate = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint8_t channels = 0;
};

struct RtpTrackState {
  std::optional<std::uint32_t> last_timestamp;
  std::uint32_t clock_rate = 90000;
  std::uint32_t timestamp_step = 3000;
  bool count_mode = false;
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 0;
  std::uint8_t interleaved_channel = 0;
  std::uint8_t payload_type = 96;
  // What the sender reports count (RFC 3550 6.4.1): packets and payload octets sent.
  std::uint32_t packets_sent = 0;
  std::uint32_t octets_sent = 0;
};

// Seconds and fraction since 1900 (NTP) of a wall-clock time.
std::uint64_t ntp_timestamp(std::chrono::system_clock::time_point t);

// One compound RTCP packet: a sender report (no report blocks) and an SDES
// chunk with the CNAME that binds the session's tracks (RFC 3550 6.4.1, 6.5).
std::vector<std::uint8_t> build_sender_report(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtp_timestamp,
                                              std::uint32_t packets, std::uint32_t octets, std::string_view cname);

// NAL units of an Annex-B stream (3- and 4-byte start codes), as views into
// the input, empty units left out.
std::vector<ByteSpan> split_annex_b_nals(ByteSpan data);

// "0A1B" for 0x0A 0x1B.
std::string hex_encode_upper(ByteSpan bytes);

struct H264ParameterSetPair {
  std::vector<std::uint8_t> sps, pps;
};
// SPS and PPS for the description: the unit's list first, then its stream.
std::expected<H264ParameterSetPair, std::string> derive_sps_pps(const h264::H264AccessUnit& unit);
// The session description, CR LF after every line.
std::string build_publish_sdp(const H264ParameterSetPair& ps, const std::optional<RtspAudioTrackConfig>& audio);

// RTP timestamp of the next access unit of a track (the chosen value becomes
// last_timestamp). A capture time maps onto the track's clock from the
// session's origin, moved on by one tick when it would not advance; without
// a capture time (or in count mode) the track steps by timestamp_step.
std::uint32_t next_rtp_timestamp(RtpTrackState& track, std::optional<std::uint64_t> pts_ns,
                                 std::optional<std::uint64_t> media_time_origin);

// One RTP packet in its interleaved frame, one write; sequence advances on success.
std::expected<void, std::string> write_interleaved_rtp(RtspByteStream& stream, RtpTrackState& track, ByteSpan payload,
                                                       bool marker, std::uint32_t timestamp);

struct RtspTcpPublisher {
  using Clock = std::chrono::steady_clock;

  // Parses the URL, connects (no time-out of its own), sets the options;
  // nothing is sent.
  static std::expected<RtspTcpPublisher, std::string> connect(const std::string& publish_url, std::uint32_t fps,
                                                              std::optional<RtspAudioTrackConfig> audio_config);
  // The same over a given stream (tests); the URL is checked all the same.
  static std::expected<RtspTcpPublisher, std::string> over_stream(std::unique_ptr<RtspByteStream> stream,
                                                                  const std::string& publish_url, std::uint32_t fps,
                                                                  std::optional<RtspAudioTrackConfig> audio_config);

  // ANNOUNCE (SDP from the first frame's SPS/PPS), SETUP video, SETUP audio
  // when there is audio, RECORD; progress lines through emit_runtime_log.
  std::expected<void, std::string> announce_and_record(const h264::H264AccessUnit& first_frame, host::Host& app);
  // GET_PARAMETER once 5 s have passed since the last keep-alive.
  std::expected<void, std::string> maybe_send_keepalive();
  std::expected<void, std::string> maybe_send_keepalive(Clock::time_point now);
  // An RTCP sender report on each track's RTCP channel that has sent RTP,
  // the first at once, then every 5 s, mapping the capture clock (steady
  // time, as the capture times) to wall-clock NTP time.
  std::expected<void, std::string> maybe_send_sender_reports();
  std::expected<void, std::string> maybe_send_sender_reports(Clock::time_point now,
                                                             std::chrono::system_clock::time_point wall);
  // The RTP time of a track at a capture-clock instant (ns), nothing without an origin.
  std::optional<std::uint32_t> rtp_time_at(const RtpTrackState& track, std::uint64_t capture_ns) const;
  // TEARDOWN (outcome ignored), then shuts the connection down.
  std::expected<void, std::string> teardown();

  std::expected<void, std::string> send_video_access_unit(const h264::H264AccessUnit& unit,
                                                          std::optional<std::uint64_t> pts_ns);
  std::expected<void, std::string> send_audio_packet(
      const native_system_audio_stream::NativeEncodedAudioPacket& packet);

  // A status-200 reply or an error; cseq advances after a complete write.
  std::expected<RtspResponse, std::string> send_request(const std::string& method, const std::string& url,
                                                        const std::vector<std::pair<std::string, std::string>>& headers,
                                                        std::optional<std::string> body = std::nullopt);
  void capture_session(const std::optional<std::string>& value);

  // Session fields.
  std::unique_ptr<RtspByteStream> socket;
  std::string publish_url;
  std::string video_track_url;
  std::optional<std::string> audio_track_url;
  std::optional<std::string> rtsp_session;
  std::uint32_t cseq = 1;
  Clock::time_point keepalive_at{};
  std::optional<RtspAudioTrackConfig> audio_config;
  // RTP state.
  std::optional<std::uint64_t> media_time_origin;
  RtpTrackState video_track;
  std::optional<RtpTrackState> audio_track;
  std::string cname;
  std::optional<Clock::time_point> video_report_at, audio_report_at;
};

// Frame rate to 90 kHz ticks per frame: 0 counts as 1, never below 1.
std::uint32_t video_timestamp_step(std::uint32_t fps);

}  // namespace publisher::native_rtsp_publisher
