#include "discovery/mdns_wire.hpp"

#include <algorithm>

namespace discovery::mdns::wire {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Err = std::unexpected<std::string>;

// Splits a dotted name into labels; "\." keeps a dot inside a label.
std::expected<std::vector<std::string>, std::string> split(std::string_view name) {
  std::vector<std::string> labels;
  std::string cur;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\' && i + 1 < name.size()) {
      cur += name[++i];
    } else if (c == '.') {
      if (cur.empty()) return Err("empty label in " + std::string(name));
      labels.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) labels.push_back(std::move(cur));
  return labels;
}

struct Writer {
  Bytes out;
  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
  }
  void u32(std::uint32_t v) {
    u16(std::uint16_t(v >> 16));
    u16(std::uint16_t(v));
  }
  std::expected<void, std::string> name(std::string_view n) {
    auto labels = split(n);
    if (!labels) return Err(labels.error());
    std::size_t total = 1;
    for (auto& l : *labels) {
      if (l.size() > 63) return Err("label longer than 63 bytes: " + l);
      total += l.size() + 1;
      if (total > 255) return Err("name longer than 255 bytes: " + std::string(n));
      u8(std::uint8_t(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
    u8(0);
    return {};
  }
  std::expected<void, std::string> record(const Record& r) {
    if (auto e = name(r.name); !e) return e;
    u16(r.type);
    u16(std::uint16_t(r.klass | (r.cache_flush ? kTopBit : 0)));
    u32(r.ttl);
    const std::size_t len_at = out.size();
    u16(0);
    switch (r.type) {
      case A: out.insert(out.end(), r.a.begin(), r.a.end()); break;
      case PTR:
        if (auto e = name(r.ptr); !e) return e;
        break;
      case SRV:
        u16(r.srv.priority);
        u16(r.srv.weight);
        u16(r.srv.port);
        if (auto e = name(r.srv.target); !e) return e;
        break;
      case TXT:
        if (r.txt.empty()) u8(0);  // an empty TXT still holds one empty string
        for (auto& s : r.txt) {
          if (s.size() > 255) return Err("TXT string longer than 255 bytes");
          u8(std::uint8_t(s.size()));
          out.insert(out.end(), s.begin(), s.end());
        }
        break;
      default: out.insert(out.end(), r.raw.begin(), r.raw.end());
    }
    const std::size_t len = out.size() - len_at - 2;
    if (len > 0xffff) return Err("record data too long");
    out[len_at] = std::uint8_t(len >> 8);
    out[len_at + 1] = std::uint8_t(len);
    return {};
  }
};

struct Reader {
  std::span<const std::uint8_t> p;
  std::size_t pos = 0;
  bool have(std::size_t n) const { return n <= p.size() - pos; }
  std::uint8_t u8() { return p[pos++]; }
  std::uint16_t u16() {
    std::uint16_t v = std::uint16_t(p[pos] << 8 | p[pos + 1]);
    pos += 2;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t hi = u16();
    return hi << 16 | u16();
  }

  // Reads a possibly compressed name at `pos`. Every pointer must point
  // strictly before the label that holds it, so a chain always terminates.
  std::expected<std::string, std::string> name() { return name_at(pos, true); }
  std::expected<std::string, std::string> name_at(std::size_t& cursor, bool advance) {
    std::string out;
    std::size_t at = cursor, wire_len = 1;
    std::size_t limit = at;  // pointers must land before this
    bool jumped = false;
    for (;;) {
      if (at >= p.size()) return Err("name runs past the end");
      const std::uint8_t len = p[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= p.size()) return Err("pointer runs past the end");
        const std::size_t target = std::size_t(len & 0x3F) << 8 | p[at + 1];
        if (target >= limit) return Err("forward or looping name pointer");
        if (!jumped && advance) cursor = at + 2;
        jumped = true;
        limit = target;
        at = target;
        continue;
      }
      if (len & 0xC0) return Err("unknown label type");
      if (len == 0) {
        if (!jumped && advance) cursor = at + 1;
        return out;
      }
      if (at + 1 + len > p.size()) return Err("label runs past the end");
      wire_len += len + 1;
      if (wire_len > 255) return Err("name longer than 255 bytes");
      if (!out.empty()) out += '.';
      for (std::size_t i = 0; i < len; ++i) {
        const char c = char(p[at + 1 + i]);
        if (c == '.' || c == '\\') out += '\\';
        out += c;
      }
      at += 1 + len;
      if (!jumped) limit = at;
    }
  }

  std::expected<Record, std::string> record() {
    Record r;
    auto n = name();
    if (!n) return Err(n.error());
    r.name = std::move(*n);
    if (!have(10)) return Err("record header runs past the end");
    r.type = u16();
    const std::uint16_t k = u16();
    r.klass = k & 0x7FFF;
    r.cache_flush = (k & kTopBit) != 0;
    r.ttl = u32();
    const std::size_t len = u16();
    if (!have(len)) return Err("record data runs past the end");
    const std::size_t end = pos + len;
    auto in_rdata = [&](std::expected<std::string, std::string> v) -> std::expected<std::string, std::string> {
      if (v && pos > end) return Err("name runs past its record");
      return v;
    };
    switch (r.type) {
      case A:
        if (len != 4) return Err("A record of wrong length");
        std::copy_n(p.begin() + pos, 4, r.a.begin());
        pos = end;
        break;
      case PTR: {
        auto t = in_rdata(name());
        if (!t) return Err(t.error());
        r.ptr = std::move(*t);
        break;
      }
      case SRV: {
        if (len < 7) return Err("SRV record too short");
        r.srv.priority = u16();
        r.srv.weight = u16();
        r.srv.port = u16();
        auto t = in_rdata(name());
        if (!t) return Err(t.error());
        r.srv.target = std::move(*t);
        break;
      }
      case TXT:
        while (pos < end) {
          const std::size_t sl = p[pos++];
          if (sl > end - pos) return Err("TXT string runs past its record");
          if (sl) r.txt.emplace_back(reinterpret_cast<const char*>(p.data() + pos), sl);
          pos += sl;
        }
        break;
      default: r.raw.assign(p.begin() + pos, p.begin() + end);
    }
    if (pos > end) return Err("record data overrun");
    pos = end;
    return r;
  }
};

}  // namespace

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return lower(a) == lower(b);
}

std::expected<Message, std::string> decode(std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket) return Err("packet too large");
  Reader r{packet};
  if (!r.have(12)) return Err("packet shorter than the header");
  Message m;
  m.id = r.u16();
  m.flags = r.u16();
  const std::size_t counts[4] = {r.u16(), r.u16(), r.u16(), r.u16()};
  // Each question takes at least 5 bytes and each record 11, so counts that
  // cannot fit are refused before anything is allocated for them.
  if (counts[0] * 5 + (counts[1] + counts[2] + counts[3]) * 11 > packet.size() - 12)
    return Err("counts larger than the packet");
  m.questions.reserve(counts[0]);
  for (std::size_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto n = r.name();
    if (!n) return Err(n.error());
    q.name = std::move(*n);
    if (!r.have(4)) return Err("question runs past the end");
    q.type = r.u16();
    const std::uint16_t k = r.u16();
    q.klass = k & 0x7FFF;
    q.unicast_response = (k & kTopBit) != 0;
    m.questions.push_back(std::move(q));
  }
  for (int s = 1; s < 4; ++s) {
    auto& section = s == 1 ? m.answers : s == 2 ? m.authorities : m.additionals;
    section.reserve(counts[s]);
    for (std::size_t i = 0; i < counts[s]; ++i) {
      auto rec = r.record();
      if (!rec) return Err(rec.error());
      section.push_back(std::move(*rec));
    }
  }
  return m;
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(std::uint16_t(m.questions.size()));
  w.u16(std::uint16_t(m.answers.size()));
  w.u16(std::uint16_t(m.authorities.size()));
  w.u16(std::uint16_t(m.additionals.size()));
  for (auto& q : m.questions) {
    if (auto e = w.name(q.name); !e) return Err(e.error());
    w.u16(q.type);
    w.u16(std::uint16_t(q.klass | (q.unicast_response ? kTopBit : 0)));
  }
  for (auto* sec : {&m.answers, &m.authorities, &m.additionals})
    for (auto& rec : *sec)
      if (auto e = w.record(rec); !e) return Err(e.error());
  if (w.out.size() > kMaxPacket) return Err("message larger than an mDNS packet");
  return std::move(w.out);
}

}  // namespace discovery::mdns::wire
