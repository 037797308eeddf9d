#include "discovery/remote_device.hpp"

#include "common/log.hpp"

#include <gtest/gtest.h>

using namespace discovery;

namespace {

RemoteDevice dev(std::string ip, std::optional<std::uint16_t> port, std::optional<std::string> type,
                 std::optional<std::string> role = std::nullopt, std::string name = "d") {
  RemoteDevice d;
  d.name = std::move(name);
  d.ip = std::move(ip);
  d.port = port;
  d.device_type = std::move(type);
  d.service_role = std::move(role);
  return d;
}

struct Captured {
  std::vector<std::string> lines;
  Captured() {
    common::logging::set_sink([this](common::logging::Level, std::string_view, std::string_view m) {
      lines.emplace_back(m);
    });
  }
  ~Captured() { common::logging::set_sink(nullptr); }
};

}  // namespace

TEST(RemoteDevice, JsonKeepsKeyOrderAndWritesNulls) {
  auto d = dev("10.0.0.5", 5990, "tv");
  EXPECT_EQ(to_json(d).dump(),
            R"({"id":null,"name":"d","ip":"10.0.0.5","port":5990,"model":null,"device_type":"tv","service_role":null,"platform":null})");
}

TEST(RemoteDevice, Normalisers) {
  EXPECT_EQ(normalize_platform("  Darwin "), "mac");
  EXPECT_EQ(normalize_platform("macos"), "mac");
  EXPECT_EQ(normalize_platform("Linux"), "linux");
  EXPECT_EQ(normalize_platform("Mac OS"), std::nullopt);
  EXPECT_EQ(normalize_discovered_device_type("TV"), "tv");
  EXPECT_EQ(normalize_discovered_device_type(" PHONE "), "phone");
  EXPECT_EQ(normalize_discovered_device_type("television"), std::nullopt);
  EXPECT_EQ(normalize_service_role("File_Transfer"), "file_transfer");
  EXPECT_EQ(normalize_service_role("owner"), std::nullopt);
  EXPECT_EQ(infer_mdns_device_type(8296, "nas"), "nas");
  EXPECT_EQ(infer_mdns_device_type(8296, "box"), "pc");
  EXPECT_EQ(infer_mdns_device_type(5990, std::nullopt), "tv");
  EXPECT_EQ(infer_mdns_device_type(80, std::nullopt), "other");
}

TEST(RemoteDevice, ReplyReader) {
  struct Case {
    const char* payload;
    bool ok;
    bool has_data;
  };
  const Case cases[] = {
      {R"({"type":1})", true, false},
      {R"({"type":1,"data":null})", true, false},
      {R"([1, null])", true, false},
      {R"({"data":{"name":"x"},"type":1,"extra":[1]})", true, true},
      {R"([1, ["id","n",49152,"pc",null,null]])", true, true},
      {R"({"data":{"name":"x"}})", false, false},
      {R"({"type":1,"type":1})", false, false},
      {R"({"type":1,"data":{"name":"a","name":"b"}})", false, false},
      {R"({"type":"1"})", false, false},
      {R"({"type":1.5})", false, false},
      {R"({"type":4294967296})", false, false},
      {R"({"type":1,"data":{"webdav_port":70000}})", false, false},
      {R"({"type":1,"data":{"name":5}})", false, false},
      {R"({"type":1} x)", false, false},
      {R"([1])", false, false},
      {R"([1, ["id","n",1,"pc",null]])", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    auto r = read_search_result(c.payload);
    EXPECT_EQ(r.has_value(), c.ok) << c.payload;
    if (r) { EXPECT_EQ(r->data.has_value(), c.has_data) << c.payload; }
  }
  auto r = read_search_result("{\"type\":1,\"data\":{\"name\":\"TV\xff\",\"webdav_port\":49152}}");
  ASSERT_TRUE(r && r->data);
  EXPECT_EQ(r->data->name, "TV\xEF\xBF\xBD");
  EXPECT_EQ(r->data->webdav_port, 49152);
}

TEST(RemoteDevice, MergeRules) {
  struct Step {
    RemoteDevice candidate;
    const char* mode;
    std::size_t size_after;
    std::optional<std::uint16_t> port0, port1;  // ports of the first two entries after the step
    const char* line;                           // start of the last log line
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"casting: distinct ports stay apart, same port replaces",
       {{dev("192.168.1.5", 52358, "tv"), "casting", 1, 52358, {}, "[Backend] Discovered device appended: ip=192.168.1.5 port=Some(52358) type=Some(\"tv\") role=None"},
        {dev("192.168.1.5", 5990, "tv"), "casting", 2, 52358, 5990, "[Backend] Discovered device appended"},
        {dev("192.168.1.5", 52358, "other"), "casting", 2, 52358, 5990, "[Backend] Discovered device exact match update: ip=192.168.1.5 port=Some(52358) type=Some(\"other\")"}}},
      {"all: a lower-priority candidate is dropped",
       {{dev("192.168.1.5", 5990, "tv"), "all", 1, 5990, {}, "[Backend] Discovered device appended"},
        {dev("192.168.1.5", 5990, "other"), "all", 1, 5990, {}, "[Backend] Discovered device kept existing: ip=192.168.1.5 kept_port=Some(5990) skipped_port=Some(5990) role=None"}}},
      {"all: file_transfer beats tv, equal priority replaces",
       {{dev("192.168.1.5", 5990, "tv"), "all", 1, 5990, {}, "[Backend] Discovered device appended"},
        {dev("192.168.1.5", 5990, "tv"), "all", 1, 5990, {}, "[Backend] Discovered device replaced"},
        {dev("192.168.1.5", 5990, "pc"), "all", 1, 5990, {}, "[Backend] Discovered device kept existing"},
        {dev("192.168.1.5", 5990, "pc", "file_transfer"), "all", 1, 5990, {}, "[Backend] Discovered device replaced: ip=192.168.1.5 old_port=Some(5990) new_port=Some(5990) role=Some(\"file_transfer\")"}}},
      {"all: share and default pc keys stay apart",
       {{dev("192.168.1.9", 8296, "pc", "share"), "all", 1, 8296, {}, "[Backend] Discovered device appended"},
        {dev("192.168.1.9", 8297, "pc", "file_transfer"), "all", 2, 8296, 8297, "[Backend] Discovered device appended"}}},
      {"file_transfer: same default key, lower priority kept",
       {{dev("192.168.1.9", 8297, "pc", "file_transfer"), "file_transfer", 1, 8297, {}, "[Backend] Discovered device appended"},
        {dev("192.168.1.9", 5990, "pc"), "file_transfer", 1, 8297, {}, "[Backend] Discovered device kept existing"}}},
      {"all: two share pcs on different ports become one",
       {{dev("192.168.1.9", 8296, "pc", "share"), "all", 1, 8296, {}, "[Backend] Discovered device appended"},
        {dev("192.168.1.9", 9000, "pc", "share"), "all", 1, 9000, {}, "[Backend] Discovered device replaced"}}},
      {"no port matches no port only",
       {{dev("10.0.0.1", std::nullopt, "tv"), "casting", 1, std::nullopt, {}, "[Backend] Discovered device appended: ip=10.0.0.1 port=None type=Some(\"tv\") role=None"},
        {dev("10.0.0.1", 1, "tv"), "casting", 2, std::nullopt, 1, "[Backend] Discovered device appended"}}},
  };
  for (const auto& c : cases) {
    std::vector<RemoteDevice> list;
    int i = 0;
    for (const auto& s : c.steps) {
      Captured log;
      upsert_discovered_device(list, s.candidate, s.mode);
      SCOPED_TRACE(std::string(c.what) + " step " + std::to_string(i++));
      ASSERT_EQ(list.size(), s.size_after);
      EXPECT_EQ(list[0].port, s.port0);
      if (list.size() > 1) { EXPECT_EQ(list[1].port, s.port1); }
      ASSERT_FALSE(log.lines.empty());
      EXPECT_EQ(log.lines.back().rfind(s.line, 0), 0u) << log.lines.back();
    }
  }
}
