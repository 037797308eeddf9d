#include "receiver/wire.hpp"

#include "common/utf8.hpp"

#include <chrono>
#include <cstdio>

namespace receiver::wire {

std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint64_t read_be64(const std::uint8_t* p) {
  return (std::uint64_t{read_be32(p)} << 32) | read_be32(p + 4);
}

std::expected<std::uint32_t, std::string> control_frame_length(const std::array<std::uint8_t, 4>& header) {
  const auto n = read_be32(header.data());
  if (n == 0 || n > kMaxControlPayload) return std::unexpected(std::string(kInvalidControlLength));
  return n;
}

std::string encode_control_frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += payload;
  return out;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      const unsigned char c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " + std::to_string(i);
    }
    i += width;
  }
  return std::nullopt;
}

std::optional<std::string_view> field(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  for (;;) {
    const auto bar = text.find('|', start);
    const auto piece = text.substr(start, bar == std::string_view::npos ? text.npos : bar - start);
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=')
      return piece.substr(key.size() + 1);
    if (bar == std::string_view::npos) return std::nullopt;
    start = bar + 1;
  }
}

PayloadKind classify(std::string_view payload) {
  if (payload.starts_with("PING|")) return PayloadKind::Ping;
  if (payload.starts_with("HELLO|")) return PayloadKind::Hello;
  return PayloadKind::Other;
}

std::string pong(std::string_view token, std::uint64_t micros) {
  std::string out = "PONG|t=";
  out += token;
  out += "|pt=";
  out += std::to_string(micros);
  return out;
}

std::string tcp_ping_reply(std::string_view ping, std::uint64_t micros) {
  return pong(field(ping, "t").value_or(std::string_view{}), micros);
}

std::optional<std::string> udp_ping_token(std::string_view datagram) {
  if (utf8_error(datagram) || !datagram.starts_with("PING|")) return std::nullopt;
  auto t = field(datagram.substr(5), "t");
  if (!t) return std::nullopt;
  return std::string(*t);
}

VideoHeader decode_video_header(const std::uint8_t* p) { return {read_be64(p), read_be32(p + 8)}; }
bool video_length_ok(std::uint32_t length) { return length >= 4 && length <= kMaxVideoLength; }
bool video_keyframe(const std::uint8_t* body) { return (body[0] & 0x80) != 0; }

AudioHeader decode_audio_header(const std::uint8_t* p) {
  return {p[0] == kAudioConfigKind, read_be64(p + 1), read_be32(p + 9)};
}
bool audio_length_ok(std::uint32_t length) { return length >= 4 && length <= kMaxAudioLength; }

std::uint64_t wall_micros() {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::uint64_t wall_millis() { return wall_micros() / 1000; }

std::string loggable(std::string_view text, std::size_t limit) {
  const std::string valid = common::utf8::lossy(text);
  std::string out;
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto c = static_cast<unsigned char>(valid[i]);
    std::size_t width = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    std::string piece;
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      switch (c) {
        case '\n': piece = "\\n"; break;
        case '\r': piece = "\\r"; break;
        case '\t': piece = "\\t"; break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          piece = buf;
      }
    } else if (c == '\\') {
      piece = "\\\\";
    } else {
      piece = valid.substr(i, width);
    }
    if (out.size() + piece.size() > limit) {
      out += "…";
      break;
    }
    out += piece;
    i += width;
  }
  return out;
}

}  // namespace receiver::wire
