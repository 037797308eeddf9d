#include "discovery/mdns_records.hpp"
#include "discovery/mdns_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace discovery::mdns::wire;
using Bytes = std::vector<std::uint8_t>;

namespace {

Record rec(std::string name, std::uint16_t type, bool flush, std::uint32_t ttl) {
  Record r;
  r.name = std::move(name);
  r.type = type;
  r.cache_flush = flush;
  r.ttl = ttl;
  return r;
}

Message sample() {
  Message m;
  m.flags = 0x8400;
  Record ptr = rec("_vumbra._udp.local", PTR, false, 4500);
  ptr.ptr = "Quorvane_Service_pc._vumbra._udp.local";
  Record srv = rec(ptr.ptr, SRV, true, 120);
  srv.srv = {0, 0, 40123, "quorvane-pc.local"};
  Record txt = rec(ptr.ptr, TXT, true, 4500);
  txt.txt = {"app=quorvane", "device_type=pc"};
  Record a = rec("quorvane-pc.local", A, true, 120);
  a.a = {10, 0, 0, 7};
  m.answers = {ptr};
  m.additionals = {srv, txt, a};
  return m;
}

Bytes header(std::uint16_t qd, std::uint16_t an = 0) {
  return {0, 0, 0x84, 0, std::uint8_t(qd >> 8), std::uint8_t(qd), std::uint8_t(an >> 8), std::uint8_t(an), 0, 0, 0, 0};
}

}  // namespace

TEST(MdnsWire, RecordsSurviveEncodeAndDecode) {
  auto bytes = encode(sample());
  ASSERT_TRUE(bytes) << bytes.error();
  auto m = decode(*bytes);
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->is_response());
  ASSERT_EQ(m->answers.size(), 1u);
  ASSERT_EQ(m->additionals.size(), 3u);
  EXPECT_EQ(m->answers[0].ptr, "Quorvane_Service_pc._vumbra._udp.local");
  EXPECT_FALSE(m->answers[0].cache_flush);
  const auto& srv = m->additionals[0];
  EXPECT_TRUE(srv.cache_flush);
  EXPECT_EQ(srv.ttl, 120u);
  EXPECT_EQ(srv.srv.port, 40123);
  EXPECT_EQ(srv.srv.target, "quorvane-pc.local");
  EXPECT_EQ(m->additionals[1].txt, (std::vector<std::string>{"app=quorvane", "device_type=pc"}));
  EXPECT_EQ(m->additionals[2].a, (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
}

TEST(MdnsWire, QuestionKeepsUnicastBitAndDottedLabels) {
  Message q;
  q.questions = {{"My\\.Box._webdav._tcp.local", PTR, kClassIn, true}};
  auto bytes = encode(q);
  ASSERT_TRUE(bytes);
  // The escaped dot stays inside the first label on the wire.
  EXPECT_EQ((*bytes)[12], 6);
  auto m = decode(*bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->questions[0].name, "My\\.Box._webdav._tcp.local");
  EXPECT_TRUE(m->questions[0].unicast_response);
  EXPECT_EQ(m->questions[0].klass, kClassIn);
}

TEST(MdnsWire, CompressedNamesAreFollowed) {
  // Question "a.local", answer PTR named by a pointer to it, pointing at "b" + pointer.
  Bytes p = header(1, 1);
  const Bytes q = {1, 'a', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 12, 0, 1};
  p.insert(p.end(), q.begin(), q.end());
  const Bytes ans = {0xC0, 12, 0, 12, 0, 1, 0, 0, 0, 10, 0, 4, 1, 'b', 0xC0, 14};
  p.insert(p.end(), ans.begin(), ans.end());
  auto m = decode(p);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->answers[0].name, "a.local");
  EXPECT_EQ(m->answers[0].ptr, "b.local");
}

TEST(MdnsWire, MalformedPacketsAreRefused) {
  struct Case {
    const char* what;
    Bytes body;
    std::uint16_t qd, an;
  };
  Bytes long_label = {64};
  long_label.resize(65, 'x');
  long_label.insert(long_label.end(), {0, 0, 1, 0, 1});
  Bytes long_name;  // 5 labels of 63 bytes: 320 bytes on the wire
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.resize(long_name.size() + 63, 'y');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  const Case cases[] = {
      {"short header", {}, 0, 0},
      {"self pointer", {0xC0, 12, 0, 1, 0, 1}, 1, 0},
      {"forward pointer", {0xC0, 14, 1, 'a', 0, 0, 1, 0, 1}, 1, 0},
      {"pointer loop through a label", {1, 'a', 0xC0, 12, 0, 1, 0, 1}, 1, 0},
      {"label past the end", {9, 'a', 'b'}, 1, 0},
      {"label type 0x40", {0x41, 'a', 0, 0, 1, 0, 1}, 1, 0},
      {"label of 64 bytes", long_label, 1, 0},
      {"name over 255 bytes", long_name, 1, 0},
      {"question type missing", {1, 'a', 0, 0}, 1, 0},
      {"counts beyond the packet", {1, 'a', 0, 0, 1, 0, 1}, 0xFFFF, 0},
      {"rdata length past the end", {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 200, 1, 2}, 0, 1},
      {"A record of 3 bytes", {1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3}, 0, 1},
      {"PTR name leaves its rdata", {1, 'a', 0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 2, 1, 'b', 0}, 0, 1},
      {"TXT string past its rdata", {1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 2, 5, 'k'}, 0, 1},
      {"SRV too short", {1, 'a', 0, 0, 33, 0, 1, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0}, 0, 1},
  };
  for (const auto& c : cases) {
    Bytes p = c.what == std::string("short header") ? Bytes{0, 0, 0} : header(c.qd, c.an);
    p.insert(p.end(), c.body.begin(), c.body.end());
    EXPECT_FALSE(decode(p)) << c.what;
  }
}

TEST(MdnsWire, EncodeRefusesNamesDnsCannotCarry) {
  Message m;
  m.questions = {{std::string(64, 'x') + ".local", PTR}};
  EXPECT_FALSE(encode(m));
  std::string name;
  for (int i = 0; i < 5; ++i) name += std::string(60, 'z') + ".";
  m.questions = {{name + "local", PTR}};
  EXPECT_FALSE(encode(m));
  m.questions = {{"a..local", PTR}};
  EXPECT_FALSE(encode(m));
}

TEST(MdnsWire, NamesCompareWithoutCaseOrTrailingDot) {
  EXPECT_TRUE(same_name("_VUMBRA._udp.local.", "_vumbra._UDP.local"));
  EXPECT_FALSE(same_name("a.local", "b.local"));
}

namespace {
const discovery::mdns::ServiceRecord kOurs{"_webdav._tcp.local.", "Quorvane_Media", "Quorvane_Media.local.",
                                           {"192.168.1.5"}, 8296, {{"service_role", "share"}}};
}

// What another host's records say about our names: the same data is no
// conflict (our own announcements come back), other data for the service or
// host is one, a goodbye or another name is not.
TEST(MdnsRecords, ConflictsAreOtherDataUnderOurUniqueNames) {
  using discovery::mdns::conflicts_with;
  for (const auto& r : discovery::mdns::service_records(kOurs, 4500, 120))
    EXPECT_FALSE(conflicts_with(r, kOurs)) << r.name << " " << r.type;
  auto srv = rec("quorvane_media._webdav._tcp.local", SRV, true, 120);
  srv.srv = {0, 0, 5990, "Quorvane_Media.local."};
  auto a = rec("QUORVANE_MEDIA.local.", A, true, 120);
  a.a = {192, 168, 1, 9};
  auto aaaa = rec("Quorvane_Media.local", AAAA, true, 120);
  aaaa.raw.assign(16, 1);
  auto goodbye = a;
  goodbye.ttl = 0;
  auto other = a;
  other.name = "Other.local";
  auto ptr = rec("_webdav._tcp.local", PTR, false, 4500);
  ptr.ptr = "Someone._webdav._tcp.local";
  struct Case {
    const char* what;
    Record r;
    bool conflict;
  };
  for (const auto& c : std::vector<Case>{{"our service on another port", srv, true},
                                         {"our host at another address", a, true},
                                         {"our host with an IPv6 address", aaaa, true},
                                         {"a goodbye", goodbye, false},
                                         {"another host", other, false},
                                         {"a shared PTR", ptr, false}})
    EXPECT_EQ(conflicts_with(c.r, kOurs), c.conflict) << c.what;
}

// Two hosts probing for one name at once: the proposed data that sorts later
// wins (RFC 6762 section 8.2); the same data is no contest.
TEST(MdnsRecords, TheLaterDataWinsAProbeTie) {
  const auto probe_with = [](std::array<std::uint8_t, 4> address) {
    Message p;
    p.questions = {{"Quorvane_Media.local", ANY, kClassIn, true}};
    auto a = rec("Quorvane_Media.local", A, false, 120);
    a.a = address;
    p.authorities = {a};
    return p;
  };
  EXPECT_TRUE(discovery::mdns::loses_probe_tie(probe_with({192, 168, 1, 9}), kOurs));
  EXPECT_FALSE(discovery::mdns::loses_probe_tie(probe_with({192, 168, 1, 2}), kOurs));
  EXPECT_FALSE(discovery::mdns::loses_probe_tie(probe_with({192, 168, 1, 5}), kOurs));
  EXPECT_FALSE(discovery::mdns::loses_probe_tie(Message{}, kOurs));
}

TEST(MdnsRecords, RenamesKeepTheFirstChoiceAsTheBase) {
  EXPECT_EQ(discovery::mdns::renamed(kOurs, 1).instance_name, "Quorvane_Media");
  const auto third = discovery::mdns::renamed(kOurs, 3);
  EXPECT_EQ(third.instance_name, "Quorvane_Media (3)");
  EXPECT_EQ(third.host_name, "Quorvane_Media-3.local.");
  EXPECT_EQ(discovery::mdns::full_name(third), "Quorvane_Media (3)._webdav._tcp.local.");
}

// The negative answer for AAAA: NSEC naming the host, types A only; it
// survives the wire.
TEST(MdnsRecords, TheHostNsecSaysOnlyAExists) {
  Message m;
  m.flags = 0x8400;
  m.answers = {discovery::mdns::host_nsec("quorvane-pc.local.", 120)};
  auto bytes = encode(m);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->answers.size(), 1u);
  EXPECT_EQ(back->answers[0].type, NSEC);
  EXPECT_TRUE(back->answers[0].cache_flush);
  const Bytes want = {11, 'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e', '-', 'p', 'c', 5, 'l', 'o', 'c', 'a', 'l', 0, 0, 1, 0x40};
  EXPECT_EQ(back->answers[0].raw, want);
}
