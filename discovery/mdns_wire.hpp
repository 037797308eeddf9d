#pragma once
// DNS message format as mDNS uses it (RFC 1035 section 4, RFC 6762 sections
// 10 and 18): encode without name compression, decode defensively. A packet
// that breaks any rule decodes to an error and is dropped by the caller.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace discovery::mdns::wire {

enum Type : std::uint16_t { A = 1, PTR = 12, TXT = 16, AAAA = 28, SRV = 33, NSEC = 47, ANY = 255 };
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kTopBit = 0x8000;  // unicast-response / cache-flush
inline constexpr std::size_t kMaxPacket = 9000;   // RFC 6762 section 17

// A name as the records and the responder's tables keep it: with its trailing dot.
inline std::string with_dot(std::string s) {
  if (s.empty() || s.back() != '.') s += '.';
  return s;
}

struct Question {
  std::string name;  // dotted, no trailing dot, case kept
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the unicast-response bit
  bool unicast_response = false;
};

struct Srv {
  std::uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  // Decoded forms; only the one matching `type` is meaningful.
  std::array<std::uint8_t, 4> a{};
  std::string ptr;
  Srv srv;
  std::vector<std::string> txt;  // "key=value" strings
  std::vector<std::uint8_t> raw;  // rdata of any other type, as received
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers, authorities, additionals;
  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Name compare as DNS does: ASCII case-insensitive, trailing dot ignored.
bool same_name(std::string_view a, std::string_view b);
std::string lower(std::string_view s);

std::expected<Message, std::string> decode(std::span<const std::uint8_t> packet);
// Fails on a label over 63 bytes, a name over 255 or a message over kMaxPacket.
std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& m);

}  // namespace discovery::mdns::wire
