#include "discovery/adapters.hpp"

#include "common/log.hpp"
#include "platform/network_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace discovery {
namespace {

using ::testing::ElementsAre;

// What the hardware-port tool prints on a Mac with Wi-Fi, a dock and a
// Thunderbolt bridge, with CRLF line ends on part of it.
constexpr std::string_view kPortsListing =
    "\n"
    "Hardware Port: Ethernet\r\n"
    "Device: en0\r\n"
    "Ethernet Address: 3c:22:fb:01:02:0a\r\n"
    "\n"
    "Hardware Port: Wi-Fi\n"
    "Device: en1\n"
    "Ethernet Address: 3c:22:fb:01:02:0b\n"
    "\n"
    "Hardware Port: Thunderbolt Bridge\n"
    "Device: bridge0\n"
    "Ethernet Address: N/A\n"
    "\n"
    "Hardware Port: VirtualBox Host-Only\n"
    "Device: vboxnet0\n"
    "Hardware Port: Dock Virtual Port\n"
    "Device: en7\n"
    "Device: en8\n"
    "Hardware Port: iPhone USB\n"
    "Ethernet Address: N/A\n"
    "Hardware Port:\n"
    "Device: en9\n"
    "  Device: en10\n"
    "Hardware Port: Ethernet\n"
    "Device: en0\n"
    "VLAN Configurations\n"
    "===================\n";

TEST(InterfaceMap, ReadsPortsDevicesAndTypeWords) {
  const auto map = parse_interface_map(kPortsListing);
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(map.at("en0"), P("ethernet", "Ethernet"));
  EXPECT_EQ(map.at("en1"), P("wifi", "Wi-Fi"));
  EXPECT_EQ(map.at("bridge0"), P("ethernet", "Thunderbolt Bridge"));
  EXPECT_EQ(map.at("vboxnet0"), P("virtual", "VirtualBox Host-Only"));
  // Two devices under one port both map to it; a port line without a device adds nothing.
  EXPECT_EQ(map.at("en7"), P("virtual", "Dock Virtual Port"));
  EXPECT_EQ(map.at("en8"), P("virtual", "Dock Virtual Port"));
  // "Hardware Port:" without its blank empties the port, so en9 is skipped;
  // an indented device line is not a device line.
  EXPECT_FALSE(map.contains("en9"));
  EXPECT_FALSE(map.contains("en10"));
  EXPECT_EQ(map.size(), 6u);
  EXPECT_TRUE(parse_interface_map("").empty());
}

TEST(WifiReport, SsidAndSignalLines) {
  struct Case {
    std::string_view report;
    std::optional<std::string> ssid;
    std::optional<std::int32_t> rssi;
  };
  const Case cases[] = {
      {"     agrCtlRSSI: -57\n          BSSID: 11:22:33:44:55:66\n           SSID: Home\n", "Home", -57},
      {"SSID:\nSSID:   Office 5G  \n", "Office 5G", std::nullopt},
      {"SSID:\n", std::nullopt, std::nullopt},
      {"BSSID: x\nSSIDS: y\n", std::nullopt, std::nullopt},
      {"agrCtlRSSI: abc\nagrCtlRSSI: +-5\nagrCtlRSSI: 99999999999\nagrCtlRSSI: +12\n", std::nullopt, 12},
      {"agrCtlRSSI:\nagrCtlRSSI: -2147483648\n", std::nullopt, -2147483648},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_wifi_ssid(c.report), c.ssid) << c.report;
    EXPECT_EQ(parse_rssi(c.report), c.rssi) << c.report;
  }
}

TEST(WifiReport, SignalPercent) {
  const std::pair<std::int32_t, int> cases[] = {{-90, 0}, {-120, 0}, {-60, 50}, {-57, 55}, {-58, 53}, {-50, 66},
                                                {-43, 78}, {-42, 80}, {-30, 100}, {10, 100}, {-2147483647 - 1, 0},
                                                {2147483647, 100}};
  for (auto [rssi, percent] : cases) EXPECT_EQ(rssi_to_percent(rssi), percent) << rssi;
}

TEST(WifiReport, IwLinkOutputBecomesTheReport) {
  const std::string iw =
      "Connected to 11:22:33:44:55:66 (on wlp2s0)\n"
      "\tSSID: Caf\\xc3\\xa9 Net\\x5c\n"
      "\tfreq: 5745\n"
      "\tsignal: -57 dBm\n"
      "\ttx bitrate: 866.7 MBit/s\n";
  const auto report = platform::wifi_report_from_iw_link(iw);
  EXPECT_EQ(parse_wifi_ssid(report), "Café Net\\");
  EXPECT_EQ(parse_rssi(report), -57);
  EXPECT_EQ(platform::wifi_report_from_iw_link("Not connected.\n"), "");
}

NetworkAdapter adapter(std::string id, std::string type, std::string ip) {
  NetworkAdapter a;
  a.id = id;
  a.name = id;
  a.type = std::move(type);
  a.ip = std::move(ip);
  return a;
}

TEST(Adapters, BuiltFromTheAddressListInItsOrder) {
  using A = std::array<std::uint8_t, 4>;
  const std::vector<InterfaceAddress> addresses = {
      {"lo0", A{127, 0, 0, 1}},       {"en0", std::nullopt},          {"en0", A{192, 168, 1, 8}},
      {"en1", A{169, 254, 3, 4}},     {"utun3", A{10, 8, 0, 2}},      {"Bluetooth-PAN", A{192, 168, 2, 1}},
      {"蓝牙网络", A{192, 168, 3, 1}}, {"bridge0", A{192, 168, 4, 1}}, {"en0", A{10, 0, 0, 5}},
      {"vnic0", A{172, 16, 0, 1}},
  };
  const auto map = parse_interface_map(kPortsListing);
  int ssid_calls = 0;
  auto mac = [](const std::string& name) -> std::optional<std::string> {
    if (name == "en0") return "3C:22:FB:01:02:0A";
    return std::nullopt;
  };
  auto ssid = [&](const std::string&) -> std::optional<std::string> {
    ++ssid_calls;
    return "Home";
  };
  const auto list = build_adapters(addresses, map, mac, ssid);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0].name, "Ethernet (en0)");
  EXPECT_EQ(list[0].type, "ethernet");
  EXPECT_EQ(list[0].ip, "192.168.1.8");
  EXPECT_EQ(list[0].mac, "3C:22:FB:01:02:0A");
  EXPECT_EQ(list[1].id, "utun3");
  EXPECT_EQ(list[1].name, "utun3");
  EXPECT_EQ(list[1].type, "virtual");
  EXPECT_EQ(list[1].mac, "");
  // The map's type word wins over the name rule.
  EXPECT_EQ(list[2].name, "Thunderbolt Bridge (bridge0)");
  EXPECT_EQ(list[2].type, "ethernet");
  // A second address of en0 gives a second record with the same id.
  EXPECT_EQ(list[3].id, "en0");
  EXPECT_EQ(list[3].ip, "10.0.0.5");
  EXPECT_EQ(list[4].type, "ethernet");
  for (const auto& a : list) {
    EXPECT_EQ(a.status, "connected");
    EXPECT_FALSE(a.speed || a.wifi_band || a.wifi_ssid);
  }
  EXPECT_EQ(ssid_calls, 0);

  // Only Wi-Fi records ask for the SSID; without the map Wi-Fi reads "ethernet".
  const auto wifi = build_adapters({{"en1", A{192, 168, 1, 9}}}, map, mac, ssid);
  ASSERT_EQ(wifi.size(), 1u);
  EXPECT_EQ(wifi[0].name, "Wi-Fi (en1)");
  EXPECT_EQ(wifi[0].wifi_ssid, "Home");
  const auto unmapped = build_adapters({{"en1", A{192, 168, 1, 9}}}, {}, mac, ssid);
  EXPECT_EQ(unmapped[0].type, "ethernet");
  EXPECT_FALSE(unmapped[0].wifi_ssid);
  EXPECT_EQ(ssid_calls, 1);

  EXPECT_TRUE(build_adapters({{"lo", A{127, 0, 0, 1}}, {"en0", A{169, 254, 0, 9}}}, map, mac, ssid).empty());
}

TEST(Adapters, JsonKeysInDeclaredOrderWithNulls) {
  auto a = adapter("en1", "wifi", "192.168.1.8");
  a.name = "Wi-Fi (en1)";
  EXPECT_EQ(to_json(a).dump(),
            R"x({"id":"en1","name":"Wi-Fi (en1)","type":"wifi","ip":"192.168.1.8","mac":"","status":"connected",)x"
            R"x("speed":null,"wifi_band":null,"wifi_ssid":null})x");
  a.wifi_ssid = "Home";
  EXPECT_EQ(to_json(std::vector{a})[0]["wifi_ssid"], "Home");
}

TEST(Addresses, StrictDottedDecimalAndUsability) {
  const std::pair<std::string_view, bool> parses[] = {
      {"192.168.1.20", true}, {"0.0.0.0", true},   {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},       {"1.2.3.4.5", false}, {"01.2.3.4", false},      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},    {"1..3.4", false},    {"", false},              {"a.b.c.d", false},
      {"1.2.3.-4", false},    {"1.2.3.4:80", false}, {"1.2.3.0004", false},
  };
  for (auto [text, ok] : parses) EXPECT_EQ(parse_ipv4(text).has_value(), ok) << text;
  const std::pair<std::string_view, bool> usable[] = {
      {"192.168.1.20:5990", true}, {"0.0.0.0", false}, {"127.9.9.9", false}, {"169.254.1.1", false},
      {"198.18.0.5", false},       {"198.19.0.5", true}, {"169.253.1.1", true}, {"bad", false},
  };
  for (auto [text, ok] : usable) EXPECT_EQ(is_usable_ipv4(text), ok) << text;
  EXPECT_EQ(address_part("192.168.1.20:5990"), "192.168.1.20");
  EXPECT_EQ(address_part("host"), "host");
}

TEST(AdapterChoice, OrderThenSubnetThenPrivateThenAnyUsable) {
  struct Case {
    std::vector<NetworkAdapter> adapters;
    std::optional<std::string_view> target;
    std::optional<std::string> chosen_ip;  // absent: nothing
  };
  const Case cases[] = {
      {{adapter("en1", "wifi", "192.168.1.8"), adapter("en0", "ethernet", "192.168.1.9")}, "192.168.1.20",
       "192.168.1.9"},
      {{adapter("utun", "virtual", "10.8.0.2"), adapter("en1", "wifi", "192.168.1.8")}, "172.20.0.9", "192.168.1.8"},
      {{adapter("en1", "wifi", "192.168.1.8"), adapter("utun", "virtual", "10.8.0.2")}, "10.8.0.77:5990", "10.8.0.2"},
      {{adapter("en0", "ethernet", "8.8.4.4"), adapter("x", "virtual", "172.32.0.1")}, std::nullopt, "8.8.4.4"},
      {{adapter("en0", "ethernet", "172.31.0.1"), adapter("x", "ethernet", "172.15.0.1")}, "tv.local", "172.31.0.1"},
      {{adapter("en0", "ethernet", "169.254.0.2"), adapter("en1", "wifi", "169.254.9.9")}, "169.254.0.3",
       std::nullopt},
      {{adapter("en0", "ethernet", "not an ip"), adapter("en1", "wifi", "198.18.0.5")}, std::nullopt, std::nullopt},
      {{}, "192.168.1.20", std::nullopt},
  };
  for (const auto& c : cases) {
    auto sorted = c.adapters;
    sort_adapters(sorted);
    auto chosen = select_adapter_for_target(sorted, c.target);
    EXPECT_EQ(chosen ? std::optional(chosen->ip) : std::nullopt, c.chosen_ip) << c.target.value_or("(none)");
  }
  // The order is stable inside each rank.
  std::vector<NetworkAdapter> list = {adapter("v1", "virtual", ""), adapter("w1", "wifi", ""),
                                      adapter("e1", "ethernet", ""), adapter("w2", "wifi", ""),
                                      adapter("e2", "ethernet", ""), adapter("u", "other", "")};
  sort_adapters(list);
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a.id);
  EXPECT_THAT(ids, ElementsAre("e1", "e2", "w1", "w2", "v1", "u"));
}

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    common::logging::set_sink([this](common::logging::Level level, std::string_view target, std::string_view m) {
      std::lock_guard lock(mutex);
      lines.push_back(std::string(common::logging::level_name(level)) + " " + std::string(target) + " " +
                      std::string(m));
    });
  }
  void TearDown() override { common::logging::set_sink({}); }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

using LocalIpForTarget = CapturedLog;

TEST_F(LocalIpForTarget, ProbeThenAdaptersThenPrimary) {
  std::vector<std::string> probed;
  RouteProbe probe_answer{RouteProbe::Kind::Address, "192.168.1.8"};
  std::expected<std::string, std::string> primary = "192.168.1.50";
  std::vector<NetworkAdapter> adapters = {adapter("en1", "wifi", "192.168.1.8"),
                                          adapter("en0", "ethernet", "10.0.0.9")};
  int primary_calls = 0;
  LocalIpSources sources{
      [&](const std::array<std::uint8_t, 4>& t) {
        probed.push_back(std::to_string(t[0]) + "." + std::to_string(t[3]));
        return probe_answer;
      },
      [&] {
        ++primary_calls;
        return primary;
      },
      [&]() -> std::expected<std::vector<NetworkAdapter>, std::string> { return adapters; },
  };

  // A port after the address is cut off before probing.
  EXPECT_EQ(local_ip_for_target("192.168.1.20:5990", sources), "192.168.1.8");
  EXPECT_THAT(probed, ElementsAre("192.20"));
  EXPECT_EQ(primary_calls, 0);
  EXPECT_TRUE(taken().empty());

  probe_answer = {RouteProbe::Kind::Address, "198.19.0.5"};
  EXPECT_EQ(local_ip_for_target("192.168.1.20", sources), "198.19.0.5");

  // A fake-IP answer falls back to the adapters, which are ordered first.
  probe_answer = {RouteProbe::Kind::Address, "198.18.0.5"};
  EXPECT_EQ(local_ip_for_target("192.168.1.20", sources), "192.168.1.8");
  EXPECT_THAT(taken(), ElementsAre("WARN quorvane_desktop::device [Network] 路由探测得到的本机地址 198.18.0.5 "
                                   "不可用（疑似 VPN/虚拟网卡），回退到网卡枚举"));
  EXPECT_EQ(local_ip_for_target("10.0.0.1", sources), "10.0.0.9");
  EXPECT_EQ(taken().size(), 1u);

  probe_answer = {RouteProbe::Kind::BindFailed, "Address family not supported by protocol (os error 97)"};
  EXPECT_EQ(local_ip_for_target("192.168.1.20", sources), "192.168.1.8");
  EXPECT_THAT(taken(), ElementsAre("WARN quorvane_desktop::device [Network] 路由探测 socket 绑定失败: Address family "
                                   "not supported by protocol (os error 97)"));

  probe_answer = {RouteProbe::Kind::NoAddress, "Network is unreachable (os error 101)"};
  EXPECT_EQ(local_ip_for_target("192.168.1.20", sources), "192.168.1.8");
  EXPECT_TRUE(taken().empty());

  // No target, a name or garbage: no probe at all.
  probed.clear();
  for (std::optional<std::string> t : {std::optional<std::string>(), std::optional<std::string>("tv.local"),
                                       std::optional<std::string>("")})
    EXPECT_EQ(local_ip_for_target(t, sources), "10.0.0.9");
  EXPECT_TRUE(probed.empty());

  // Only link-local adapters: the primary address, warned about when unusable.
  adapters = {adapter("en0", "ethernet", "169.254.1.2")};
  EXPECT_EQ(local_ip_for_target(std::nullopt, sources), "192.168.1.50");
  EXPECT_TRUE(taken().empty());
  primary = "198.18.0.1";
  EXPECT_EQ(local_ip_for_target(std::nullopt, sources), "198.18.0.1");
  EXPECT_THAT(taken(), ElementsAre("WARN quorvane_desktop::device [Network] 回退本机地址 198.18.0.1 疑似 VPN/fake-IP "
                                   "虚拟网卡地址，电视端可能无法连接"));

  // Without a primary address the command fails, even with a usable adapter.
  adapters = {adapter("en0", "ethernet", "10.0.0.9")};
  primary = std::unexpected(std::string("Network is unreachable (os error 101)"));
  auto failed = local_ip_for_target(std::nullopt, sources);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Network is unreachable (os error 101)");
}

}  // namespace
}  // namespace discovery
