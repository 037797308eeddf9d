#include "discovery/remote_device.hpp"

#include "common/debug_form.hpp"
#include "common/json.hpp"
#include "common/log.hpp"

#include <fmt/format.h>

#include <set>

namespace discovery {

using common::json::or_null;

namespace {

constexpr std::string_view kDeviceLog = "quorvane_desktop::device";

using common::debug_text;

std::string trim_lower(std::string_view v) {
  const auto ws = " \t\r\n\f\v";
  auto b = v.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::string s(v.substr(b, v.find_last_not_of(ws) - b + 1));
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Invalid UTF-8 sequences become U+FFFD, as a lossy text read does.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size() && !(n == 2 && c < 0xC2) && !(n == 4 && c > 0xF4);
    for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && n == 4) {
      const auto c1 = static_cast<unsigned char>(in[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

using J = nlohmann::json;

bool opt_text(const J& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_data(const J& v, SearchResultData& d) {
  auto port = [&](const J& p) {
    if (p.is_null()) return true;
    if (!p.is_number_integer() || p.get<std::int64_t>() < 0 || p.get<std::int64_t>() > 65535) return false;
    d.webdav_port = static_cast<std::uint16_t>(p.get<std::int64_t>());
    return true;
  };
  if (v.is_array()) {
    if (v.size() != 6) return false;
    return opt_text(v[0], d.id) && opt_text(v[1], d.name) && port(v[2]) && opt_text(v[3], d.device_type) &&
           opt_text(v[4], d.service_role) && opt_text(v[5], d.platform);
  }
  if (!v.is_object()) return false;
  for (auto& [k, val] : v.items()) {
    bool ok = true;
    if (k == "id") ok = opt_text(val, d.id);
    else if (k == "name") ok = opt_text(val, d.name);
    else if (k == "webdav_port") ok = port(val);
    else if (k == "device_type") ok = opt_text(val, d.device_type);
    else if (k == "service_role") ok = opt_text(val, d.service_role);
    else if (k == "platform") ok = opt_text(val, d.platform);
    if (!ok) return false;
  }
  return true;
}

bool read_type(const J& v, std::int32_t& out) {
  if (!v.is_number_integer()) return false;
  const auto n = v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > 0x7fffffffu) return false;
  if (n < INT32_MIN || n > INT32_MAX) return false;
  out = static_cast<std::int32_t>(n);
  return true;
}

}  // namespace

nlohmann::ordered_json to_json(const RemoteDevice& d) {
  nlohmann::ordered_json j;
  j["id"] = or_null(d.id);
  j["name"] = d.name;
  j["ip"] = d.ip;
  j["port"] = or_null(d.port);
  j["model"] = or_null(d.model);
  j["device_type"] = or_null(d.device_type);
  j["service_role"] = or_null(d.service_role);
  j["platform"] = or_null(d.platform);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<RemoteDevice>& list) {
  auto a = nlohmann::ordered_json::array();
  for (auto& d : list) a.push_back(to_json(d));
  return a;
}

std::optional<SearchResult> read_search_result(std::string_view payload) {
  // A key given twice at any level fails the read.
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;
  auto cb = [&](int, J::parse_event_t ev, J& parsed) {
    if (ev == J::parse_event_t::object_start) keys.emplace_back();
    else if (ev == J::parse_event_t::object_end) keys.pop_back();
    else if (ev == J::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      duplicate = true;
    return true;
  };
  J v = J::parse(lossy_utf8(payload), cb, false);
  if (v.is_discarded() || duplicate) return std::nullopt;
  SearchResult r;
  if (v.is_array()) {
    if (v.size() != 2 || !read_type(v[0], r.type)) return std::nullopt;
    if (!v[1].is_null()) {
      SearchResultData d;
      if (!read_data(v[1], d)) return std::nullopt;
      r.data = std::move(d);
    }
    return r;
  }
  if (!v.is_object() || !v.contains("type") || !read_type(v["type"], r.type)) return std::nullopt;
  if (v.contains("data") && !v["data"].is_null()) {
    SearchResultData d;
    if (!read_data(v["data"], d)) return std::nullopt;
    r.data = std::move(d);
  }
  return r;
}

std::optional<std::string> normalize_discovered_device_type(std::string_view v) {
  auto s = trim_lower(v);
  if (s == "tv" || s == "pc" || s == "phone" || s == "nas" || s == "other") return s;
  return std::nullopt;
}

std::optional<std::string> normalize_service_role(std::string_view v) {
  auto s = trim_lower(v);
  if (s == "share" || s == "file_transfer") return s;
  return std::nullopt;
}

std::optional<std::string> normalize_platform(std::string_view v) {
  auto s = trim_lower(v);
  if (s == "mac" || s == "linux" || s == "windows") return s;
  if (s == "macos" || s == "darwin") return std::string("mac");
  return std::nullopt;
}

std::string infer_mdns_device_type(std::uint16_t port, const std::optional<std::string>& announced) {
  if (announced)
    if (auto t = normalize_discovered_device_type(*announced)) return *t;
  return port == 5990 ? "tv" : port == 8296 ? "pc" : "other";
}

std::string discovered_pc_role_key(const RemoteDevice& d) {
  if (d.service_role == "share" || d.port == std::optional<std::uint16_t>(8296)) return "share";
  return "default";
}

int discovered_merge_priority(const RemoteDevice& d) {
  if (d.service_role == "file_transfer") return 30;
  if (d.device_type == "tv") return 20;
  if (d.device_type == "pc") return 10;
  return 0;
}

void upsert_discovered_device(std::vector<RemoteDevice>& list, RemoteDevice c, std::string_view mode) {
  const bool merging = mode == "all" || mode == "file_transfer";
  const bool pc = c.device_type == "pc";
  auto it = list.begin();
  for (; it != list.end(); ++it) {
    if (it->ip != c.ip) continue;
    if (it->port == c.port) break;
    if (merging && pc && it->device_type == "pc" && discovered_pc_role_key(*it) == discovered_pc_role_key(c)) break;
  }
  if (it == list.end()) {
    common::logging::info(kDeviceLog,
                          fmt::format("[Backend] Discovered device appended: ip={} port={} type={} role={}", c.ip,
                                      debug_text(c.port), debug_text(c.device_type), debug_text(c.service_role)));
    list.push_back(std::move(c));
    return;
  }
  if (!merging) {
    common::logging::info(kDeviceLog,
                          fmt::format("[Backend] Discovered device exact match update: ip={} port={} type={} role={}",
                                      c.ip, debug_text(c.port), debug_text(c.device_type), debug_text(c.service_role)));
    *it = std::move(c);
    return;
  }
  const int ep = discovered_merge_priority(*it), cp = discovered_merge_priority(c);
  common::logging::info(
      kDeviceLog,
      fmt::format("[Backend] Discovered device merge candidate: ip={} existing_port={} candidate_port={} "
                  "existing_type={} candidate_type={} existing_role={} candidate_role={} existing_priority={} "
                  "candidate_priority={}",
                  c.ip, debug_text(it->port), debug_text(c.port), debug_text(it->device_type),
                  debug_text(c.device_type), debug_text(it->service_role), debug_text(c.service_role), ep, cp));
  if (cp < ep) {
    common::logging::info(kDeviceLog,
                          fmt::format("[Backend] Discovered device kept existing: ip={} kept_port={} skipped_port={} role={}",
                                      it->ip, debug_text(it->port), debug_text(c.port), debug_text(it->service_role)));
    return;
  }
  common::logging::info(kDeviceLog,
                        fmt::format("[Backend] Discovered device replaced: ip={} old_port={} new_port={} role={}", c.ip,
                                    debug_text(it->port), debug_text(c.port), debug_text(c.service_role)));
  *it = std::move(c);
}

}  // namespace discovery
