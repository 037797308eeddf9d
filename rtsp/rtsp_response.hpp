#pragma once
// Replies of the media server to the publishing client: read from the
// connection with bounded sizes, interleaved frames ahead of a reply skipped.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace publisher::native_rtsp_publisher {

// Bounds of what a reply may make us buffer or skip: far above what a media
// server sends, far below what would hurt.
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;
inline constexpr std::size_t kMaxResponseBody = 1024 * 1024;
inline constexpr std::size_t kRtpPayloadLimit = 1400;
inline constexpr auto kSocketTimeout = std::chrono::milliseconds(1200);
inline constexpr auto kKeepaliveInterval = std::chrono::seconds(5);

// The connection as the session sees it; the TCP one in production, scripted
// ones in tests and the fuzzer.
class RtspByteStream {
 public:
  virtual ~RtspByteStream() = default;
  // Up to max bytes; 0 means the peer ended the stream. Errors carry the
  // system's description.
  virtual std::expected<std::size_t, std::string> read_some(std::uint8_t* out, std::size_t max) = 0;
  // All bytes or an error (bytes of a partial write stay sent).
  virtual std::expected<void, std::string> write_all(const std::uint8_t* data, std::size_t size) = 0;
  // Both directions.
  virtual std::expected<void, std::string> shutdown() = 0;
};

struct RtspResponse {
  std::uint16_t status_code = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names, trimmed values; later line wins
};

// One reply: interleaved frames ahead of it skipped, a bounded head, the body
// read and dropped. Any status; errors are the session's texts.
std::expected<RtspResponse, std::string> read_rtsp_response(RtspByteStream& stream);

// Without the ASCII white space at both ends.
std::string trim_space(std::string_view s);

}  // namespace publisher::native_rtsp_publisher
