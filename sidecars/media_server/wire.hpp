#pragma once
// Parsers of what the media server reads from the network: RTSP requests and
// interleaved frames, Transport headers, the publisher's SDP, RTSP URLs and
// the HTTP API's request head. Pure functions on bytes, every size bounded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace media_server::wire {

inline constexpr std::size_t kMaxHead = 8 * 1024;
inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxBody = 64 * 1024;

struct Request {
  std::string method, uri, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class Status { Incomplete, Done, Bad };

struct Parsed {
  Status status = Status::Incomplete;
  std::size_t consumed = 0;  // Done: bytes of the whole request
  Request request;
  std::string error;  // Bad: why
};

// One RTSP request from the start of `in` (RTSP/1.0 request line, headers,
// a body of Content-Length bytes).
Parsed parse_request(std::string_view in);

// An interleaved frame "$" channel length payload at the start of `in`.
struct Frame {
  std::uint8_t channel = 0;
  std::string_view payload;
  std::size_t consumed = 0;
};
std::optional<Frame> parse_frame(std::string_view in);  // nothing: incomplete

struct Transport {
  bool tcp = false;        // RTP/AVP/TCP
  bool multicast = false;
  std::optional<std::pair<int, int>> interleaved;
  std::optional<std::pair<int, int>> client_port;
  bool record = false;  // mode=record (also "receive")
};
// The first alternative of a Transport header that names RTP/AVP; nothing
// when none does or its numbers are out of range.
std::optional<Transport> parse_transport(std::string_view header);

struct Track {
  std::string media;    // "video", "audio", ...
  std::string control;  // a=control, may be empty
  std::string codec;    // rtpmap encoding name, e.g. "H264", "MPEG4-GENERIC"
  std::uint32_t clock_rate = 0;  // rtpmap clock rate; 0 when absent or unreadable
};
// The media sections of a session description; at most 8.
std::vector<Track> parse_sdp_tracks(std::string_view sdp);
// The description with its origin (o=) and connection (c=) lines naming the
// address a player reached, in place of the publisher's loopback address.
std::string sdp_for_address(std::string_view sdp, const std::string& address, bool ipv6);

// The NTP and RTP times of a sender report at the head of an RTCP packet.
struct SenderReport {
  std::uint32_t ssrc = 0;
  std::uint64_t ntp = 0;
  std::uint32_t rtp = 0;
};
std::optional<SenderReport> parse_sender_report(std::string_view rtcp);

// "rtsp://host:port/a/b?x" -> "a/b?x" without surrounding "/"; nothing
// without scheme or path. The host part is returned through `authority`.
std::optional<std::string> url_path(std::string_view url, std::string* authority = nullptr);

// App and stream of a path: split at the first "/", both non-empty.
std::optional<std::pair<std::string, std::string>> split_app_stream(std::string_view path);

// The HTTP API: request line of a head that ends with CRLF CRLF.
struct HttpTarget {
  std::string method;
  std::string path;                                         // percent-decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::optional<std::string_view> get(std::string_view key) const;  // first of that key
};
std::optional<HttpTarget> parse_http_head(std::string_view head);
std::optional<std::string> percent_decode(std::string_view s);

}  // namespace media_server::wire
