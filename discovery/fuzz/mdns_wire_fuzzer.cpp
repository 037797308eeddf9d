// libFuzzer target for the mDNS packet decoder: any datagram from the LAN
// reaches it. Besides the sanitizers' checks, whatever decodes and encodes
// again must decode to the same message, so a decoder that reads a name or a
// record one way and the encoder that writes it another cannot hide. What
// decodes goes on to the conflict and probe-tie checks the responder runs on
// other hosts' packets, for a record of ours; our own records never conflict
// with themselves.
#include "discovery/mdns_records.hpp"
#include "discovery/mdns_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace discovery::mdns::wire;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mdns_wire_fuzzer: %s\n", what);
  std::abort();
}

bool same_record(const Record& a, const Record& b) {
  if (a.name != b.name || a.type != b.type || a.klass != b.klass || a.cache_flush != b.cache_flush ||
      a.ttl != b.ttl)
    return false;
  switch (a.type) {
    case A: return a.a == b.a;
    case PTR: return a.ptr == b.ptr;
    case SRV:
      return a.srv.priority == b.srv.priority && a.srv.weight == b.srv.weight && a.srv.port == b.srv.port &&
             a.srv.target == b.srv.target;
    case TXT: return a.txt == b.txt;
    default: return a.raw == b.raw;
  }
}

bool same_section(const std::vector<Record>& a, const std::vector<Record>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_record(a[i], b[i])) return false;
  return true;
}

bool same_message(const Message& a, const Message& b) {
  if (a.id != b.id || a.flags != b.flags || a.questions.size() != b.questions.size()) return false;
  for (std::size_t i = 0; i < a.questions.size(); ++i) {
    const auto &x = a.questions[i], &y = b.questions[i];
    if (x.name != y.name || x.type != y.type || x.klass != y.klass || x.unicast_response != y.unicast_response)
      return false;
  }
  return same_section(a.answers, b.answers) && same_section(a.authorities, b.authorities) &&
         same_section(a.additionals, b.additionals);
}

const discovery::mdns::ServiceRecord& ours() {
  static const discovery::mdns::ServiceRecord r{"_webdav._tcp.local.", "Quorvane_Media", "Quorvane_Media.local.",
                                                {"192.168.1.5"}, 8296, {{"service_role", "share"}}};
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = decode({data, size});
  if (!m) return 0;
  for (auto* sec : {&m->answers, &m->authorities, &m->additionals})
    for (auto& r : *sec) {
      (void)discovery::mdns::conflicts_with(r, ours());
      (void)discovery::mdns::rdata_of(r);
    }
  (void)discovery::mdns::loses_probe_tie(*m, ours());
  for (auto& r : discovery::mdns::service_records(ours(), 4500, 120))
    if (discovery::mdns::conflicts_with(r, ours())) fail("our own record conflicts with us");
  // Without compression a packet can grow past the size limit; that is a
  // refusal, not a fault.
  auto bytes = encode(*m);
  if (!bytes) return 0;
  auto again = decode(*bytes);
  if (!again) fail("an encoded message does not decode");
  if (!same_message(*m, *again)) fail("a message changes on encode and decode");
  return 0;
}
