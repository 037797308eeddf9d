#pragma once
// Byte formats of the Tidelink channels, for both roles: the control frame
// (a big-endian 32-bit length, then UTF-8 text), its "NAME|key=value" text
// messages, the UDP side channel's datagrams and the video and audio frame
// headers. Pure functions only, so the LAN-facing parsers can be fuzzed alone.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace receiver::wire {

// Control payloads the TV role reads: 1 .. 0xFFFF bytes. The phone's
// messages are short flat texts and the phone's own reader takes no more
// than this, so a larger frame is not one of them and ends the connection
// before its payload costs anything.
inline constexpr std::uint32_t kMaxControlPayload = 0xFFFF;
inline constexpr std::string_view kInvalidControlLength = "invalid control message length";
// Video: length = 4 + payload, 4 .. 0xA00000. Audio: 4 .. 0x100000.
inline constexpr std::uint32_t kMaxVideoLength = 0xA00000;
inline constexpr std::uint32_t kMaxAudioLength = 0x100000;
inline constexpr std::size_t kVideoHeader = 12;  // pts (8), length (4)
inline constexpr std::size_t kAudioHeader = 13;  // kind (1), pts (8), length (4)
inline constexpr std::uint8_t kAudioConfigKind = 3;
inline constexpr std::size_t kMaxDatagram = 65536;

std::uint32_t read_be32(const std::uint8_t* p);
std::uint64_t read_be64(const std::uint8_t* p);

// The payload length of a control frame header, or the error that ends the connection.
std::expected<std::uint32_t, std::string> control_frame_length(const std::array<std::uint8_t, 4>& header);
// Header and payload; the length is the low 32 bits of the payload's size.
std::string encode_control_frame(std::string_view payload);

// Nothing when the bytes are valid UTF-8; else the decoder's error text
// ("invalid utf-8 sequence of 1 bytes from index 5",
// "incomplete utf-8 byte sequence from index 7").
std::optional<std::string> utf8_error(std::string_view bytes);

// The value of the first "|"-separated piece of `text` that begins with
// `key` followed by "=", up to the next "|".
std::optional<std::string_view> field(std::string_view text, std::string_view key);

enum class PayloadKind { Ping, Hello, Other };
// "PING|..." (5 bytes at least), "HELLO|..." (6), else JSON or nothing.
PayloadKind classify(std::string_view payload);

// "PONG|t=<token>|pt=<micros>".
std::string pong(std::string_view token, std::uint64_t micros);
// The answer to a TCP PING: the first "t=" piece gives the token, empty without one.
std::string tcp_ping_reply(std::string_view ping, std::uint64_t micros);
// The token of a UDP PING datagram: valid UTF-8 beginning "PING|" with a
// "t=" field after it; nothing otherwise (no answer).
std::optional<std::string> udp_ping_token(std::string_view datagram);

struct VideoHeader {
  std::uint64_t pts_us;
  std::uint32_t length;  // 4 + payload bytes
};
VideoHeader decode_video_header(const std::uint8_t* p);
bool video_length_ok(std::uint32_t length);
// Bit 31 of the flags word that opens the frame's body.
bool video_keyframe(const std::uint8_t* body);

struct AudioHeader {
  bool config;  // kind 3: the AudioSpecificConfig
  std::uint64_t pts_us;
  std::uint32_t length;
};
AudioHeader decode_audio_header(const std::uint8_t* p);
bool audio_length_ok(std::uint32_t length);

// Microseconds / milliseconds since the Unix epoch; 0 before it.
std::uint64_t wall_micros();
std::uint64_t wall_millis();

// Peer text for a log line: control characters escaped, cut to `limit` bytes
// on a character boundary with "…" appended when cut, invalid UTF-8 replaced.
std::string loggable(std::string_view text, std::size_t limit = 256);

}  // namespace receiver::wire
