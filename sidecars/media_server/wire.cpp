#include "sidecars/media_server/wire.hpp"

#include <algorithm>
#include <charconv>

namespace media_server::wire {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 32 && c < 127; });
}

std::optional<int> number(std::string_view s, int max) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > max) return std::nullopt;
  return v;
}

// "a-b" or "a": both numbers within max; a lone "a" pairs with a+1.
std::optional<std::pair<int, int>> range(std::string_view s, int max) {
  const auto dash = s.find('-');
  auto a = number(s.substr(0, dash), max);
  if (!a) return std::nullopt;
  if (dash == std::string_view::npos) {
    if (*a + 1 > max) return std::nullopt;
    return std::pair{*a, *a + 1};
  }
  auto b = number(s.substr(dash + 1), max);
  if (!b) return std::nullopt;
  return std::pair{*a, *b};
}

template <class F>
void split(std::string_view s, char sep, F&& f) {
  while (true) {
    const auto at = s.find(sep);
    if (!f(s.substr(0, at))) return;
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

Parsed parse_request(std::string_view in) {
  Parsed out;
  const auto bad = [&](std::string why) {
    out.status = Status::Bad;
    out.error = std::move(why);
    return out;
  };
  const auto end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (in.size() > kMaxHead) return bad("request head too large");
    return out;
  }
  if (end + 4 > kMaxHead) return bad("request head too large");
  std::string_view head = in.substr(0, end + 2);

  const auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  head.remove_prefix(line_end + 2);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad("malformed request line");
  Request& r = out.request;
  r.method = std::string(line.substr(0, sp1));
  r.uri = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  r.version = std::string(line.substr(sp2 + 1));
  if (!is_token(r.method) || !is_token(r.uri) || r.version != "RTSP/1.0") return bad("malformed request line");

  while (!head.empty()) {
    const auto e = head.find("\r\n");
    std::string_view h = head.substr(0, e);
    head.remove_prefix(e + 2);
    const auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return bad("malformed header");
    if (r.headers.size() >= kMaxHeaders) return bad("too many headers");
    r.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
  }

  std::size_t body = 0;
  if (auto cl = r.header("Content-Length")) {
    auto n = number(*cl, int(kMaxBody));
    if (!n) return bad("bad Content-Length");
    body = std::size_t(*n);
  }
  if (in.size() < end + 4 + body) return Parsed{};  // the body is still coming
  r.body = std::string(in.substr(end + 4, body));
  out.consumed = end + 4 + body;
  out.status = Status::Done;
  return out;
}

std::optional<Frame> parse_frame(std::string_view in) {
  if (in.size() < 4 || in[0] != '$') return std::nullopt;
  const std::size_t len = (std::size_t(std::uint8_t(in[2])) << 8) | std::uint8_t(in[3]);
  if (in.size() < 4 + len) return std::nullopt;
  return Frame{std::uint8_t(in[1]), in.substr(4, len), 4 + len};
}

std::optional<Transport> parse_transport(std::string_view header) {
  std::optional<Transport> found;
  split(header, ',', [&](std::string_view alt) {
    Transport t;
    bool ok = true, first = true;
    split(alt, ';', [&](std::string_view p) {
      p = trim(p);
      if (first) {
        first = false;
        if (iequals(p, "RTP/AVP/TCP"))
          t.tcp = true;
        else if (!iequals(p, "RTP/AVP") && !iequals(p, "RTP/AVP/UDP"))
          ok = false;
        return ok;
      }
      const auto eq = p.find('=');
      const std::string_view key = p.substr(0, eq), value = eq == std::string_view::npos ? "" : p.substr(eq + 1);
      if (iequals(key, "multicast")) t.multicast = true;
      if (iequals(key, "interleaved") && !(t.interleaved = range(value, 255))) ok = false;
      if (iequals(key, "client_port") && !(t.client_port = range(value, 65535))) ok = false;
      if (iequals(key, "mode")) {
        std::string_view m = value;
        if (m.size() >= 2 && m.front() == '"' && m.back() == '"') m = m.substr(1, m.size() - 2);
        t.record = iequals(m, "record") || iequals(m, "receive");
      }
      return ok;
    });
    if (ok && !first) found = t;
    return !found;  // stop at the first usable alternative
  });
  return found;
}

std::string sdp_for_address(std::string_view sdp, const std::string& address, bool ipv6) {
  const std::string where = std::string(ipv6 ? "IN IP6 " : "IN IP4 ") + address;
  std::string out;
  out.reserve(sdp.size() + 64);
  while (!sdp.empty()) {
    auto nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl == std::string_view::npos ? sdp.size() : nl + 1);
    sdp.remove_prefix(line.size());
    std::string_view eol = line.ends_with("\r\n") ? "\r\n" : line.ends_with('\n') ? "\n" : "";
    std::string_view body = line.substr(0, line.size() - eol.size());
    if (body.starts_with("c=")) {
      out += "c=" + where;
      out += eol;
      continue;
    }
    if (body.starts_with("o=")) {
      // o=<username> <sess-id> <sess-version> <nettype> <addrtype> <address>
      std::size_t at = 2;
      for (int field = 0; field < 3 && at != std::string_view::npos; ++field) {
        at = body.find(' ', at);
        if (at != std::string_view::npos) ++at;
      }
      if (at != std::string_view::npos) {
        out += body.substr(0, at);
        out += where;
        out += eol;
        continue;
      }
    }
    out += line;
  }
  return out;
}

std::optional<SenderReport> parse_sender_report(std::string_view rtcp) {
  if (rtcp.size() < 28) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(rtcp.data());
  if ((b[0] >> 6) != 2 || b[1] != 200 || ((b[2] << 8) | b[3]) < 6) return std::nullopt;
  auto u32 = [b](std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
  };
  return SenderReport{u32(4), (std::uint64_t(u32(8)) << 32) | u32(12), u32(16)};
}

std::vector<Track> parse_sdp_tracks(std::string_view sdp) {
  std::vector<Track> tracks;
  std::string pt;
  split(sdp, '\n', [&](std::string_view line) {
    line = trim(line);
    if (line.starts_with("m=")) {
      if (tracks.size() >= 8) return false;
      Track t;
      std::string_view rest = line.substr(2);
      t.media = std::string(rest.substr(0, rest.find(' ')));
      // "m=video 0 RTP/AVP 96": the first format is the one whose rtpmap counts.
      std::size_t at = 0;
      for (int i = 0; i < 3 && at != std::string_view::npos; ++i) {
        at = rest.find(' ', at);
        if (at != std::string_view::npos) ++at;
      }
      pt = at == std::string_view::npos ? "" : std::string(rest.substr(at, rest.find(' ', at) - at));
      tracks.push_back(std::move(t));
    } else if (!tracks.empty() && line.starts_with("a=control:")) {
      tracks.back().control = std::string(line.substr(10));
    } else if (!tracks.empty() && line.starts_with("a=rtpmap:")) {
      std::string_view v = line.substr(9);
      const auto sp = v.find(' ');
      if (sp != std::string_view::npos && v.substr(0, sp) == pt) {
        std::string_view enc = v.substr(sp + 1);
        tracks.back().codec = std::string(enc.substr(0, enc.find('/')));
        if (const auto slash = enc.find('/'); slash != std::string_view::npos) {
          std::string_view rate = enc.substr(slash + 1);
          rate = rate.substr(0, rate.find('/'));
          std::uint32_t r = 0;
          if (auto [p, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), r);
              ec == std::errc() && p == rate.data() + rate.size())
            tracks.back().clock_rate = r;
        }
      }
    }
    return true;
  });
  return tracks;
}

std::optional<std::string> url_path(std::string_view url, std::string* authority) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (authority) *authority = std::string(rest.substr(0, slash));
  std::string_view p = rest.substr(slash + 1);
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::optional<std::pair<std::string, std::string>> split_app_stream(std::string_view path) {
  const auto slash = path.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == path.size()) return std::nullopt;
  return std::pair{std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i] == '+' ? ' ' : s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
    out += char(v);
    i += 2;
  }
  return out;
}

std::optional<std::string_view> HttpTarget::get(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

std::optional<HttpTarget> parse_http_head(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  if (!is_token(method) || !target.starts_with('/') || !is_token(target) || !version.starts_with("HTTP/1."))
    return std::nullopt;
  HttpTarget t;
  t.method = std::string(method);
  const auto q = target.find('?');
  auto path = percent_decode(target.substr(0, q));
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  if (q != std::string_view::npos) {
    bool ok = true;
    split(target.substr(q + 1), '&', [&](std::string_view kv) {
      if (kv.empty()) return true;
      if (t.query.size() >= 64) return ok = false;
      const auto eq = kv.find('=');
      auto k = percent_decode(kv.substr(0, eq));
      auto v = percent_decode(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
      if (!k || !v) return ok = false;
      t.query.emplace_back(std::move(*k), std::move(*v));
      return true;
    });
    if (!ok) return std::nullopt;
  }
  return t;
}

}  // namespace media_server::wire
