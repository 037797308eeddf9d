#pragma once
// The pieces of a WebDAV request that other devices write: targets and the
// prefix step, free names, Basic credentials, byte ranges, Host names and
// the conditional headers. Plain functions without Beast, so that the fuzz
// targets run them as the server does.
#include "common/host_names.hpp"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace files::wire {

// ---- targets ---------------------------------------------------------------

// Path and query of a target, "#..." cut off; "/" when there is none.
std::string path_and_query(std::string_view target);
// The percent-decoded path of a target, bytes that are not UTF-8 as U+FFFD.
std::string decode_path(std::string_view target);
// Whether path and query may stand in a request target as sent.
bool parses_as_path_and_query(std::string_view pq);
// Every leading "/nv_files" of the target's path goes; returns what was cut.
std::string apply_prefix(std::string& target);
// The target with its path replaced by the encoded form of a decoded path,
// scheme, authority and query kept; nullopt when that is not a valid target.
std::optional<std::string> with_path(std::string_view target, std::string_view new_path);
// The authority of an absolute-form target ("http://host:port/..."); empty
// for origin-form.
std::string_view target_authority(std::string_view target);

// ---- free names --------------------------------------------------------------

// The decoded path under which an upload into a receive folder is stored: the
// given one, or "/" and a free "stem (N).ext" beside it when `taken` says so.
std::string free_path(std::string_view decoded, const std::function<bool(std::string_view rel)>& taken);

// ---- credentials --------------------------------------------------------------

struct Credentials {
  std::string user, password;
};
std::optional<Credentials> basic_credentials(std::string_view header_value);

// ---- ranges ---------------------------------------------------------------------

struct ByteRange {
  std::uint64_t first = 0, last = 0;
};
// None: a header not honoured (the whole file is sent); Unsatisfiable: it
// starts past the end.
enum class RangeResult { None, One, Unsatisfiable };
RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out);

// ---- hosts ------------------------------------------------------------------------

using common::Authority;
using common::HostNames;
using common::parse_authority;

// ---- conditional requests -------------------------------------------------------

// Whether an If-Match / If-None-Match list ("*" or entity tags separated by
// commas) names `etag`. Weak comparison ignores the W/ prefix; strong never
// matches a weak tag. A missing etag (a folder) matches "*" only.
bool etag_list_matches(std::string_view list, const std::optional<std::string>& etag, bool exists, bool weak);
// An HTTP date (IMF-fixdate, RFC 850 or asctime form) as seconds since 1970.
std::optional<std::time_t> parse_http_date(std::string_view text);
// The current second, from the same fine clock the kernel stamps files with:
// time() reads a clock that lags by up to a tick, so a file changed just now
// can carry a second time() has not reached yet.
std::time_t now_seconds();

// If-Range names the file as it is: its entity tag `etag` (a strong match),
// or its Last-Modified date, for a file of modification time `mtime`; the
// date counts as a strong validator only when the file is older than the
// second `now` is in (RFC 9110 sections 8.8.2.2 and 13.1.5).
bool if_range_holds(std::string_view value, std::string_view etag, std::time_t mtime, std::time_t now);

// Below 0x20 and 0x7F: refused in names that a request creates.
bool has_control_byte(std::string_view name);

}  // namespace files::wire
