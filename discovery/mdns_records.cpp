#include "discovery/mdns_records.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <arpa/inet.h>

namespace discovery::mdns {

using namespace wire;

namespace {

constexpr std::uint32_t kTtl = 120;

void put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(label.size(), 255)));
    out.insert(out.end(), label.begin(), label.begin() + std::min<std::size_t>(label.size(), 255));
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.push_back(0);
}

}  // namespace

std::string full_name(const ServiceRecord& r) { return r.instance_name + "." + with_dot(r.service_type); }

std::vector<Record> service_records(const ServiceRecord& r, std::uint32_t ttl_other, std::uint32_t ttl_host) {
  std::vector<Record> out;
  const std::string full = full_name(r);
  Record ptr;
  ptr.name = r.service_type;
  ptr.type = PTR;
  ptr.ttl = ttl_other;
  ptr.ptr = full;
  out.push_back(ptr);
  Record srv;
  srv.name = full;
  srv.type = SRV;
  srv.cache_flush = true;
  srv.ttl = ttl_host;
  srv.srv = {0, 0, r.port, r.host_name};
  out.push_back(srv);
  Record txt;
  txt.name = full;
  txt.type = TXT;
  txt.cache_flush = true;
  txt.ttl = ttl_other;
  for (auto& [k, v] : r.txt) txt.txt.push_back(k + "=" + v);
  out.push_back(txt);
  for (auto& addr : r.addresses) {
    in_addr ip{};
    if (::inet_pton(AF_INET, addr.c_str(), &ip) != 1) continue;
    Record a;
    a.name = r.host_name;
    a.type = A;
    a.cache_flush = true;
    a.ttl = ttl_host;
    std::memcpy(a.a.data(), &ip, 4);
    out.push_back(a);
  }
  return out;
}

ServiceRecord renamed(const ServiceRecord& first_choice, int attempt) {
  if (attempt <= 1) return first_choice;
  ServiceRecord r = first_choice;
  const std::string n = std::to_string(attempt);
  r.instance_name += " (" + n + ")";
  const auto dot = r.host_name.find('.');
  r.host_name = r.host_name.substr(0, dot) + "-" + n + (dot == std::string::npos ? "" : r.host_name.substr(dot));
  return r;
}

std::vector<std::uint8_t> rdata_of(const Record& r) {
  std::vector<std::uint8_t> out;
  switch (r.type) {
    case A: out.assign(r.a.begin(), r.a.end()); break;
    case PTR: put_name(out, r.ptr); break;
    case SRV:
      for (std::uint16_t v : {r.srv.priority, r.srv.weight, r.srv.port}) {
        out.push_back(std::uint8_t(v >> 8));
        out.push_back(std::uint8_t(v));
      }
      put_name(out, r.srv.target);
      break;
    case TXT:
      for (auto& t : r.txt) {
        const auto n = std::min<std::size_t>(t.size(), 255);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), t.begin(), t.begin() + n);
      }
      break;
    default: out = r.raw;
  }
  return out;
}

Record host_nsec(const std::string& host, std::uint32_t ttl) {
  Record n;
  n.name = host;
  n.type = NSEC;
  n.cache_flush = true;
  n.ttl = ttl;
  put_name(n.raw, host);
  n.raw.insert(n.raw.end(), {0, 1, 0x40});  // window 0, one byte: type 1 (A)
  return n;
}

bool conflicts_with(const Record& r, const ServiceRecord& mine) {
  if (r.ttl == 0) return false;  // a goodbye
  const bool service = same_name(r.name, full_name(mine)) && (r.type == SRV || r.type == TXT);
  const bool host = same_name(r.name, mine.host_name) && (r.type == A || r.type == AAAA);
  if (!service && !host) return false;
  const auto recs = service_records(mine, kTtl, kTtl);
  const auto data = rdata_of(r);
  for (std::size_t i = 1; i < recs.size(); ++i)
    if (recs[i].type == r.type && same_name(recs[i].name, r.name) && rdata_of(recs[i]) == data) return false;
  return true;
}

bool loses_probe_tie(const Message& probe, const ServiceRecord& mine) {
  using Key = std::tuple<std::uint16_t, std::uint16_t, std::vector<std::uint8_t>>;
  const auto recs = service_records(mine, kTtl, kTtl);
  for (const std::string& name : {full_name(mine), mine.host_name}) {
    std::vector<Key> theirs, ours;
    for (auto& r : probe.authorities)
      if (same_name(r.name, name)) theirs.emplace_back(r.klass, r.type, rdata_of(r));
    if (theirs.empty()) continue;
    for (std::size_t i = 1; i < recs.size(); ++i)
      if (same_name(recs[i].name, name)) ours.emplace_back(recs[i].klass, recs[i].type, rdata_of(recs[i]));
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    if (ours < theirs) return true;
  }
  return false;
}

}  // namespace discovery::mdns
