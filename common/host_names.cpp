#include "common/host_names.hpp"

#include "common/ascii.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <unistd.h>

namespace common {

namespace {

using common::ascii::lower;
using common::ascii::parse_u64;
using common::ascii::trim_ows;

}  // namespace

std::optional<Authority> parse_authority(std::string_view text) {
  if (text.empty() || text.find('@') != std::string_view::npos) return std::nullopt;
  Authority a;
  std::string_view port;
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string inner(text.substr(1, close - 1));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &v6) != 1) return std::nullopt;
    a.host = lower(inner);
    a.ip_literal = true;
    text.remove_prefix(close + 1);
    if (!text.empty()) {
      if (text.front() != ':') return std::nullopt;
      port = text.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const auto colon = text.find(':');
    std::string_view host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return std::nullopt;
    for (unsigned char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c >= 0x80;
      if (!ok) return std::nullopt;
    }
    a.host = lower(host);
    in_addr v4{};
    a.ip_literal = ::inet_pton(AF_INET, a.host.c_str(), &v4) == 1;
  }
  if (!port.empty()) {
    const auto p = parse_u64(port);
    if (!p || *p > 65535 || port.size() > 5) return std::nullopt;
    a.port = static_cast<std::uint16_t>(*p);
  }
  return a;
}

HostNames::HostNames(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    std::string_view v = n;
    if (!v.empty() && v.back() == '.') v.remove_suffix(1);
    if (v.empty()) continue;
    auto l = lower(v);
    if (std::find(names_.begin(), names_.end(), l) == names_.end()) names_.push_back(std::move(l));
  }
}

namespace {
std::mutex g_published_mutex;
std::shared_ptr<const std::function<std::vector<std::string>()>> g_published;
}  // namespace

void set_published_names(std::function<std::vector<std::string>()> source) {
  auto next = source ? std::make_shared<const std::function<std::vector<std::string>()>>(std::move(source)) : nullptr;
  std::lock_guard lock(g_published_mutex);
  g_published = std::move(next);
}

bool HostNames::is_own_name(std::string_view lower_host) const {
  if (lower_host == "localhost") return true;
  if (std::find(names_.begin(), names_.end(), lower_host) != names_.end()) return true;
  std::shared_ptr<const std::function<std::vector<std::string>()>> source;
  {
    std::lock_guard lock(g_published_mutex);
    source = g_published;
  }
  if (!source) return false;
  for (std::string_view n : (*source)()) {
    while (!n.empty() && n.back() == '.') n.remove_suffix(1);
    if (lower(n) == lower_host) return true;
  }
  return false;
}

bool HostNames::accepts(std::string_view host_header) const {
  const auto a = parse_authority(trim_ows(host_header));
  if (!a) return false;
  return a->ip_literal || is_own_name(a->host);
}

std::vector<std::string> own_host_names(const std::vector<std::string>& published) {
  std::vector<std::string> names = published;
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) {
    names.emplace_back(buf);
    names.push_back(std::string(buf) + ".local");
  }
  return names;
}

}  // namespace common
