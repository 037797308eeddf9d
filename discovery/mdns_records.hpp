#pragma once
// The records of one DNS-SD service as our responder publishes them, and
// what it reads of other hosts' packets about the names it holds: whether a
// record claims one of our names with other data (a conflict, RFC 6762
// section 9) and who wins two simultaneous probes (section 8.2). Plain
// functions on decoded messages, so the fuzz target runs them as the
// responder does.
#include "discovery/mdns_wire.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace discovery::mdns {

struct ServiceRecord {
  std::string service_type;   // "_webdav._tcp.local."
  std::string instance_name;  // "Quorvane_Media"
  std::string host_name;      // "Quorvane_Media.local."
  std::vector<std::string> addresses;
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;
};

// Full service name of a record: "<instance>.<type>" with the final dot.
std::string full_name(const ServiceRecord& r);
// Builds the records that announce `r` (PTR, SRV, TXT, A) with the given TTLs.
std::vector<wire::Record> service_records(const ServiceRecord& r, std::uint32_t ttl_other, std::uint32_t ttl_host);
// The names taken after a conflict: attempt 2 gives "<instance> (2)" and
// "<host>-2.local."; attempt 1 is the first choice itself.
ServiceRecord renamed(const ServiceRecord& first_choice, int attempt);
// A record's rdata as it goes on the wire, names uncompressed.
std::vector<std::uint8_t> rdata_of(const wire::Record& r);
// The negative answer for a host name that has A records and nothing else
// (section 6.1).
wire::Record host_nsec(const std::string& host, std::uint32_t ttl);

// `r` (not a goodbye) names the service or host of `mine` with data that
// none of our records of its type holds.
bool conflicts_with(const wire::Record& r, const ServiceRecord& mine);
// A probe of another host's for a name of `mine` whose proposed records sort
// after ours: we lose the tie and probe again a second later.
bool loses_probe_tie(const wire::Message& probe, const ServiceRecord& mine);

}  // namespace discovery::mdns
