#include "files/request_parsing.hpp"

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "files/dav_path.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <arpa/inet.h>

namespace files::wire {
namespace {

constexpr std::string_view kPrefix = "/nv_files";
// The receive folders in the order the free-name step tests them.
constexpr std::string_view kReceiveFolders[] = {"Quorvane_Files", "Quorvane_Messages", ".qe_file_transfer_inbox",
                                                ".qe_text_messages"};

// Where the path of a target starts: after scheme and authority in absolute form.
std::size_t path_start(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    const auto s = target.find("://");
    if (s != std::string_view::npos) {
      const auto p = target.find('/', s + 3);
      return p == std::string_view::npos ? target.size() : p;
    }
  }
  return 0;
}

struct TargetParts {
  std::string before;  // scheme and authority, or empty
  std::string path;
  std::optional<std::string> query;
};

TargetParts split_target(std::string_view target) {
  TargetParts parts;
  const auto ps = path_start(target);
  parts.before = std::string(target.substr(0, ps));
  auto rest = target.substr(ps);
  rest = rest.substr(0, rest.find('#'));
  const auto q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  return parts;
}

std::string_view strip_slashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return p;
}

using common::ascii::parse_u64;
using common::ascii::trim_ows;

}  // namespace

// ---- targets -------------------------------------------------------------------

std::string path_and_query(std::string_view target) {
  auto pq = target.substr(path_start(target));
  pq = pq.substr(0, pq.find('#'));
  return pq.empty() ? std::string("/") : std::string(pq);
}

std::string decode_path(std::string_view target) {
  return dav::to_valid_utf8(dav::percent_decode(split_target(target).path));
}

bool parses_as_path_and_query(std::string_view pq) {
  if (pq.empty() || pq.front() != '/') return false;
  for (unsigned char c : pq)
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  return true;
}

std::string apply_prefix(std::string& target) {
  auto parts = split_target(target);
  const std::string_view path = parts.path;
  if (path.size() < kPrefix.size() || !path.starts_with(kPrefix)) return {};
  std::size_t cut = 0;
  while (path.substr(cut).starts_with(kPrefix)) cut += kPrefix.size();
  std::string pq(path.substr(cut));
  if (pq.empty()) pq = "/";
  if (parts.query) pq += "?" + *parts.query;
  // "/nv_filesX" leaves "X": not a path, so the target stays as it was.
  if (!parses_as_path_and_query(pq)) return {};
  target = parts.before + pq;
  return std::string(path.substr(0, cut));
}

std::optional<std::string> with_path(std::string_view target, std::string_view new_path) {
  auto parts = split_target(target);
  std::string path = dav::encode_path(new_path);
  if (path.empty()) path = "/";
  if (path.front() != '/') path.insert(path.begin(), '/');
  std::string pq = path;
  if (parts.query) pq += "?" + *parts.query;
  if (!parses_as_path_and_query(pq)) return std::nullopt;
  return parts.before + pq;
}

std::string_view target_authority(std::string_view target) {
  const auto ps = path_start(target);
  if (ps == 0) return {};
  const auto s = target.find("://");
  return target.substr(s + 3, ps - (s + 3));
}

// ---- free names ------------------------------------------------------------------

std::string free_path(std::string_view decoded, const std::function<bool(std::string_view)>& taken) {
  const auto rel = strip_slashes(decoded);
  bool in_folder = false;
  for (const auto f : kReceiveFolders) {
    if (rel.size() > f.size() && rel.substr(0, f.size()) == f && rel[f.size()] == '/') {
      in_folder = true;
      break;
    }
  }
  if (!in_folder || !taken(rel)) return std::string(decoded);
  const auto slash = rel.rfind('/');
  std::string parent = dav::to_valid_utf8(rel.substr(0, slash == std::string_view::npos ? 0 : slash));
  for (auto& c : parent)
    if (c == '\\') c = '/';
  const auto last = rel.substr(slash == std::string_view::npos ? 0 : slash + 1);
  std::string stem(last);
  std::optional<std::string> ext;
  const auto dot = last.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    stem = std::string(last.substr(0, dot));
    const auto e = last.substr(dot + 1);
    if (!e.empty() && dav::is_valid_utf8(e)) ext = std::string(e);
  }
  if (stem.empty() || !dav::is_valid_utf8(stem)) stem = "file";
  for (int n = 1; n <= 9999; ++n) {
    const std::string name = ext ? fmt::format("{} ({}).{}", stem, n, *ext) : fmt::format("{} ({})", stem, n);
    std::string candidate = parent.empty() ? name : parent + "/" + name;
    if (!taken(candidate)) {
      for (auto& c : candidate)
        if (c == '\\') c = '/';
      return "/" + candidate;
    }
  }
  return std::string(decoded);
}

// ---- credentials ---------------------------------------------------------------------

std::optional<Credentials> basic_credentials(std::string_view value) {
  constexpr std::string_view scheme = "basic ";
  if (value.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != scheme[i]) return std::nullopt;
  auto decoded = common::base64::decode(value.substr(scheme.size()));
  if (!decoded || !dav::is_valid_utf8(*decoded)) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// ---- ranges -----------------------------------------------------------------------------

RangeResult parse_range(std::string_view header, std::uint64_t size, ByteRange& out) {
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return RangeResult::None;
  header.remove_prefix(unit.size());
  if (header.find(',') != std::string_view::npos) return RangeResult::None;
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  const auto a = header.substr(0, dash), b = header.substr(dash + 1);
  if (a.empty()) {
    const auto n = parse_u64(b);
    if (!n) return RangeResult::None;
    if (*n == 0 || size == 0) return RangeResult::Unsatisfiable;
    out = {size - std::min(*n, size), size - 1};
    return RangeResult::One;
  }
  const auto first = parse_u64(a);
  if (!first) return RangeResult::None;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    const auto l = parse_u64(b);
    if (!l || *l < *first) return RangeResult::None;
    last = std::min(*l, last);
  }
  if (*first >= size) return RangeResult::Unsatisfiable;
  out = {*first, last};
  return RangeResult::One;
}

// ---- hosts --------------------------------------------------------------------------------

// ---- conditional requests ----------------------------------------------------------------

bool if_range_holds(std::string_view value, std::string_view etag, std::time_t mtime, std::time_t now) {
  value = trim_ows(value);
  if (value.starts_with("\"") || value.starts_with("W/")) return value == etag;  // W/ never matches strongly
  const auto date = parse_http_date(value);
  return date && *date == mtime && now > mtime;
}

bool etag_list_matches(std::string_view list, const std::optional<std::string>& etag, bool exists, bool weak) {
  auto opaque = [](std::string_view tag, bool& is_weak) -> std::optional<std::string_view> {
    is_weak = tag.starts_with("W/");
    if (is_weak) tag.remove_prefix(2);
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return std::nullopt;
    return tag;
  };
  bool own_weak = false;
  std::optional<std::string_view> own;
  if (etag) own = opaque(*etag, own_weak);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const auto item = trim_ows(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") {
      if (exists) return true;
      continue;
    }
    if (!exists || !own) continue;
    bool item_weak = false;
    const auto tag = opaque(item, item_weak);
    if (!tag || *tag != *own) continue;
    if (weak || (!item_weak && !own_weak)) return true;
  }
  return false;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  const std::string s(trim_ows(text));
  if (s.empty() || s.size() > 64) return std::nullopt;
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

std::time_t now_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

bool has_control_byte(std::string_view name) {
  return std::any_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

}  // namespace files::wire
