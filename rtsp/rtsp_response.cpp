#include "rtsp/rtsp_response.hpp"

#include "common/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace publisher::native_rtsp_publisher {

std::string trim_space(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

namespace {

using common::ascii::lower;

// Decimal with an optional leading "+", as the status code and
// Content-Length are read.
template <class Int>
std::expected<Int, std::string> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  Int v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large to fit in target type"));
  if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected(std::string("invalid digit found in string"));
  return v;
}

// The first invalid UTF-8 sequence, described; nothing when valid.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (ok && ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) return "invalid utf-8 sequence from index " + std::to_string(i);
    i += len;
  }
  return std::nullopt;
}

}  // namespace

std::expected<RtspResponse, std::string> read_rtsp_response(RtspByteStream& stream) {
  std::vector<std::uint8_t> buf;
  buf.reserve(1024);
  std::uint8_t chunk[512];
  auto read_more = [&]() -> std::expected<void, std::string> {
    auto n = stream.read_some(chunk, sizeof chunk);
    if (!n) return std::unexpected("Failed to read RTSP response: " + n.error());
    if (*n == 0) return std::unexpected(std::string("RTSP server closed the socket during handshake"));
    buf.insert(buf.end(), chunk, chunk + *n);
    return {};
  };

  std::size_t head_end = 0;
  for (;;) {
    if (auto r = read_more(); !r) return std::unexpected(r.error());
    // Interleaved frames the server sent ahead of the reply (RTCP and the like).
    bool need_more = false;
    while (!buf.empty() && buf[0] == '$') {
      if (buf.size() < 4) {
        need_more = true;
        break;
      }
      const std::size_t frame = 4 + (std::size_t(buf[2]) << 8 | buf[3]);
      if (buf.size() < frame) {
        need_more = true;
        break;
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(frame));
    }
    if (need_more || buf.empty()) continue;
    static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    auto it = std::search(buf.begin(), buf.end(), std::begin(kEnd), std::end(kEnd));
    if (it != buf.end()) {
      head_end = static_cast<std::size_t>(it - buf.begin()) + 4;
      if (head_end > kMaxResponseHead) break;
      break;
    }
    if (buf.size() > kMaxResponseHead)
      return std::unexpected("RTSP response headers exceed " + std::to_string(kMaxResponseHead) + " bytes");
  }
  if (head_end > kMaxResponseHead)
    return std::unexpected("RTSP response headers exceed " + std::to_string(kMaxResponseHead) + " bytes");

  const std::string_view head(reinterpret_cast<const char*>(buf.data()), head_end);
  if (auto bad = utf8_error(head)) return std::unexpected("RTSP response headers were not valid UTF-8: " + *bad);

  RtspResponse response;
  bool have_status = false;
  std::size_t body_length = 0;
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) eol = head.size();
    const std::string_view line = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) continue;
    if (!have_status) {
      have_status = true;
      const auto sp1 = line.find(' ');
      if (sp1 == std::string_view::npos) return std::unexpected("Malformed RTSP status line: " + std::string(line));
      const auto rest = line.substr(sp1 + 1);
      const auto sp2 = rest.find(' ');
      const auto code_text = rest.substr(0, sp2);
      auto code = parse_decimal<std::uint16_t>(code_text);
      if (!code)
        return std::unexpected("Invalid RTSP status code in '" + std::string(line) + "': " + code.error());
      response.status_code = *code;
      response.reason = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim_space(line.substr(0, colon)));
    std::string value = trim_space(line.substr(colon + 1));
    if (name == "content-length") {
      auto n = parse_decimal<std::uint64_t>(value);
      body_length = n ? static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX)) : 0;
    }
    response.headers[std::move(name)] = std::move(value);
  }
  if (!have_status) return std::unexpected(std::string("RTSP response did not contain a status line"));
  if (body_length > kMaxResponseBody)
    return std::unexpected("RTSP response body too large: " + std::to_string(body_length) + " bytes");

  std::size_t have = buf.size() - head_end;
  while (have < body_length) {
    auto n = stream.read_some(chunk, std::min(sizeof chunk, body_length - have));
    if (!n) return std::unexpected("Failed to read RTSP response body: " + n.error());
    if (*n == 0) return std::unexpected(std::string("Failed to read RTSP response body: failed to fill whole buffer"));
    have += *n;
  }
  return response;
}

}  // namespace publisher::native_rtsp_publisher
