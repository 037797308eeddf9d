// libFuzzer target for the request heads other devices send the WebDAV
// servers: Beast reads the head as the server does, and every piece of it
// that the pipeline and the handler interpret goes through the same
// functions. Besides the sanitizers' checks, the results must keep the
// promises the server relies on (a rewritten target is still a target, no
// path name climbs out of the root, a range lies inside the file).
#include "files/dav_path.hpp"
#include "files/request_parsing.hpp"

#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace {

namespace http = boost::beast::http;
using namespace files;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "request_fuzzer: %s\n", what);
  std::abort();
}

std::string header(const http::request_parser<http::empty_body>& p, std::string_view name) {
  const auto& m = p.get();
  const auto it = m.find(name);
  return it == m.end() ? std::string() : std::string(it->value());
}

void check_target(std::string target) {
  (void)wire::path_and_query(target);
  const auto decoded = wire::decode_path(target);
  if (!dav::is_valid_utf8(decoded)) fail("decoded path is not UTF-8");
  const std::string before = target;
  const auto cut = wire::apply_prefix(target);
  if (!cut.empty() && !wire::parses_as_path_and_query(wire::path_and_query(target)))
    fail("the prefix step left something that is not a path");
  if (cut.empty() && target != before) fail("the prefix step changed a target without cutting");
  if (auto names = dav::split_path(dav::percent_decode(dav::target_path(target)))) {
    for (const auto& n : *names)
      if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos || n.find('\0') != std::string::npos)
        fail("split_path let a name through that leaves its folder");
  }
  // Free names: the first few candidates are taken, as on a busy folder.
  int taken_left = static_cast<int>(decoded.size() % 5);
  const auto free = wire::free_path(wire::decode_path(target), [&](std::string_view) { return taken_left-- > 0; });
  if (free != wire::decode_path(target)) {
    if (free.empty() || free.front() != '/') fail("a free name without its slash");
    if (auto rebuilt = wire::with_path(target, free); rebuilt && !wire::parses_as_path_and_query(wire::path_and_query(*rebuilt)))
      fail("rebuilt target is not a target");
  }
  (void)wire::target_authority(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(64 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) {
    // The target reader must cope with whatever a head that does not parse
    // would have held too.
    const std::string raw(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4096));
    check_target(raw);
    return 0;
  }
  const auto& msg = parser.get();
  check_target(std::string(msg.target()));

  if (const auto dest = header(parser, "Destination"); !dest.empty()) {
    check_target(dest);
    if (const auto a = wire::target_authority(dest); !a.empty()) (void)wire::parse_authority(a);
  }

  static const wire::HostNames names({"Quorvane_Media.local", "desk.local", "desk"});
  if (const auto host = header(parser, "Host"); !host.empty()) {
    (void)names.accepts(host);
    if (auto a = wire::parse_authority(host)) {
      if (a->host.empty()) fail("an authority without a host");
      for (char c : a->host)
        if (c >= 'A' && c <= 'Z') fail("host not lower case");
    }
  }

  if (const auto ir = header(parser, "If-Range"); !ir.empty()) {
    const std::string etag = "\"3e8-65540e60\"";
    if (!ir.starts_with("\"") && !ir.starts_with("W/") && wire::if_range_holds(ir, etag, 1700000000, 1700000000))
      fail("a date of this second taken as strong");
    (void)wire::if_range_holds(ir, etag, 1700000000, 1800000000);
  }

  if (const auto auth = header(parser, "Authorization"); !auth.empty()) {
    if (auto creds = wire::basic_credentials(auth)) {
      if (creds->user.find(':') != std::string::npos) fail("user name holds the colon");
      if (!dav::is_valid_utf8(creds->user) || !dav::is_valid_utf8(creds->password)) fail("credentials not UTF-8");
    }
  }

  if (const auto range = header(parser, "Range"); !range.empty()) {
    for (const std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4096},
                                          std::numeric_limits<std::uint64_t>::max()}) {
      wire::ByteRange r;
      if (wire::parse_range(range, file_size, r) == wire::RangeResult::One &&
          (r.first > r.last || r.last >= file_size))
        fail("a range outside the file");
    }
  }

  for (const char* name : {"If-Match", "If-None-Match"}) {
    if (const auto list = header(parser, name); !list.empty()) {
      const std::optional<std::string> etag = std::string("\"10-5f\"");
      const bool weak = wire::etag_list_matches(list, etag, true, true);
      const bool strong = wire::etag_list_matches(list, etag, true, false);
      if (strong && !weak) fail("a strong match that is no weak match");
      if (wire::etag_list_matches(list, std::nullopt, false, true)) fail("a missing resource matched");
    }
  }
  for (const char* name : {"If-Modified-Since", "If-Unmodified-Since"}) {
    if (const auto date = header(parser, name); !date.empty()) (void)wire::parse_http_date(date);
  }
  return 0;
}
