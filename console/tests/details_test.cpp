#include "console/details.hpp"

#include "console/tests/support.hpp"

#include <map>

using namespace console;
using namespace console::testing;
using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

const std::vector<std::string> kShell{"-s", "127.0.0.1:5555", "shell"};

// The fake answers each query of a sheet like a TV would; anything else
// fails as adb does for a query the TV cannot run.
Json scenario_of(const fs::path& answers) {
  Json rules = Json::array();
  const Json doc = Json::parse(read_file(answers));
  for (const auto& a : doc["answers"]) {
    std::vector<std::string> argv = kShell;
    for (const auto& q : a["q"]) argv.push_back(q);
    rules.push_back({{"argv", argv}, {"stdout", a.value("out", "")}, {"stderr", a.value("err", "")},
                     {"exit", a.value("exit", 0)}});
  }
  return {{"rules", rules},
          {"default", {{"stderr", "error: device '127.0.0.1:5555' not found\n"}, {"exit", 1}}}};
}

fs::path data(const std::string& name) { return source_dir() / "console/tests/data" / name; }

bool asked(const std::vector<std::vector<std::string>>& calls, std::vector<std::string> q) {
  std::vector<std::string> argv = kShell;
  argv.insert(argv.end(), q.begin(), q.end());
  return std::find(calls.begin(), calls.end(), argv) != calls.end();
}

}  // namespace

TEST(DeviceDetails, GoldenSheets) {
  FakeAdb adb;
  struct Case {
    std::string answers, golden;
  };
  for (const Case& c : {Case{"details_wifi_tv.json", "details_wifi_tv.golden.json"},
                        Case{"details_wired_tv.json", "details_wired_tv.golden.json"}}) {
    adb.scenario(scenario_of(data(c.answers)));
    auto r = run(get_device_details("127.0.0.1", 5555));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nlohmann::ordered_json::parse(read_file(data(c.golden)))) << c.golden;
    const auto calls = adb.calls();
    for (const auto& call : calls) EXPECT_EQ(std::vector<std::string>(call.begin(), call.begin() + 3), kShell);
    if (c.answers == "details_wired_tv.json") {
      // Ethernet: no Wi-Fi queries; Bluetooth settings complete: no report.
      EXPECT_FALSE(asked(calls, {"cmd", "wifi", "status"}));
      EXPECT_FALSE(asked(calls, {"dumpsys", "wifi"}));
      EXPECT_FALSE(asked(calls, {"dumpsys", "bluetooth_manager"}));
      EXPECT_TRUE(asked(calls, {"ip", "addr", "show", "eth0"}));
    }
    if (c.answers == "details_wifi_tv.json") {
      EXPECT_FALSE(asked(calls, {"cut", "-d.", "-f1", "/proc/uptime"}));
      EXPECT_FALSE(asked(calls, {"df", "/data"}));
      EXPECT_FALSE(asked(calls, {"dumpsys", "meminfo"}));
    }
  }
}

// Empty details are never a success: a device that answers nothing and an
// adb that is not there each say so.
TEST(DeviceDetails, NoAnswerAndNoAdbAreErrorsThatSaySo) {
  FakeAdb adb;
  adb.scenario({{"default", {{"stderr", "error: device offline\n"}, {"exit", 1}}}});
  auto r = run(get_device_details("127.0.0.1", 5555));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法读取设备信息：设备 127.0.0.1:5555 没有应答（error: device offline）");
  EXPECT_EQ(adb.calls().size(), 28u);  // every query was tried

  // No adb anywhere: not named by ADB, not on PATH.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::unsetenv("ADB");
  ::setenv("PATH", adb.dir().c_str(), 1);  // holds no adb
  auto missing = run(get_device_details("127.0.0.1", 5555));
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("无法读取设备信息：找不到 adb（")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with("），请先安装 adb")) << missing.error();
}

TEST(DeviceDetails, JsonKeysInDeclaredOrder) {
  const auto j = to_json(DeviceDetails{});
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "model", "android_version", "sdk_version", "serial", "resolution", "density", "ram_total",
                      "ram_used", "ram_free", "storage_total", "storage_used", "storage_free", "cpu_hardware",
                      "cpu_cores", "cpu_arch", "gpu_renderer", "opengl_version", "uptime", "network_type",
                      "network_ip", "mac_wlan0", "mac_eth0", "wifi_ssid", "wifi_rssi", "bluetooth_name",
                      "bluetooth_mac", "bluetooth_enabled"}));
  EXPECT_TRUE(j["cpu_cores"].is_number_unsigned());
  EXPECT_TRUE(j["bluetooth_enabled"].is_boolean());
}

TEST(DeviceDetails, SizeTexts) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 MB"},          {2048, "2 MB"},         {2560, "2 MB"},          {3584, "4 MB"},
      {786432, "768 MB"},   {1048576, "1024 MB"},   {1048577, "1.0 GB"},     {1310720, "1.2 GB"},
      {3875064, "3.7 GB"},  {26206124, "25.0 GB"},
  };
  for (const auto& [kib, text] : cases) EXPECT_EQ(size_text(kib), text) << kib;
  const std::pair<std::string, std::string> grouped[] = {
      {"3,878,084K", "3,878,084K"}, {"1,899,580", "1.8 GB"}, {"(699,580", "683 MB"}, {"+2048", "2 MB"},
      {"-5", "-5"},                 {"", ""},
  };
  for (const auto& [token, text] : grouped) EXPECT_EQ(grouped_size_text(token), text) << token;
  EXPECT_FALSE(plain_number("18446744073709551616"));
  EXPECT_EQ(plain_number("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(plain_number("+"));
  EXPECT_FALSE(plain_number("1 "));
}

namespace {

// A TV in memory: answers by query, everything else fails.
DeviceDetails sheet_of(std::map<std::vector<std::string>, std::string> answers,
                       std::vector<std::vector<std::string>>* asked = nullptr) {
  return run(read_device_details(
      [answers, asked](std::vector<std::string> q) -> boost::asio::awaitable<std::optional<std::string>> {
        if (asked) asked->push_back(q);
        auto it = answers.find(q);
        if (it == answers.end()) co_return std::nullopt;
        co_return it->second;
      }));
}

}  // namespace

TEST(DeviceDetails, ReadingRulesAtTheirEdges) {
  using Q = std::vector<std::string>;
  {
    // An empty uptime answer stands; /proc/uptime is not asked.
    std::vector<Q> asked;
    auto d = sheet_of({{Q{"uptime", "-p"}, ""}, {Q{"cut", "-d.", "-f1", "/proc/uptime"}, "3725"}}, &asked);
    EXPECT_EQ(d.uptime, "");
    EXPECT_EQ(std::count(asked.begin(), asked.end(), Q{"cut", "-d.", "-f1", "/proc/uptime"}), 0);
  }
  const std::pair<std::string, std::string> uptimes[] = {{"3725", "1h 2m"}, {"59", "0h 0m"}, {"3725.42", ""}};
  for (const auto& [secs, text] : uptimes)
    EXPECT_EQ(sheet_of({{Q{"cut", "-d.", "-f1", "/proc/uptime"}, secs}}).uptime, text) << secs;

  // Five columns on the second line still count; MemAvailable wins over MemFree.
  auto d = sheet_of({{Q{"df", "-h", "/data"}, "Filesystem Size Used Avail Use%\noverlay 25G 3.2G 21G 14%"},
                     {Q{"cat", "/proc/meminfo"}, "MemTotal: 3875064 kB\nMemFree: 786432 kB\nMemAvailable: 1048576 kB"},
                     {Q{"dumpsys", "meminfo"}, "Total RAM: 1 (1 used, 1 free)"}});
  EXPECT_EQ(d.storage_total + "|" + d.storage_used + "|" + d.storage_free, "25G|3.2G|21G");
  EXPECT_EQ(d.ram_total + "|" + d.ram_used + "|" + d.ram_free, "3.7 GB|2.7 GB|1024 MB");

  // The usual dumpsys line keeps its unit letter.
  d = sheet_of({{Q{"dumpsys", "meminfo"}, "Total RAM: 3,878,084K (status normal)\n Free RAM: 1,000K (  500K cached pss +   500K cached kernel +    0K free)"}});
  EXPECT_EQ(d.ram_total, "3,878,084K");
  EXPECT_EQ(d.ram_free, "");

  // A default route through another interface: Wi-Fi, asked about wlan0,
  // and a later line through eth0 is not looked at.
  std::vector<Q> asked;
  d = sheet_of({{Q{"ip", "route"}, "default via 10.0.0.1 dev rmnet0\ndefault via 10.0.0.2 dev eth0"},
                {Q{"cmd", "wifi", "status"}, "Wifi is connected to \"HomeNet\"\nWifi is connected to \"Cafe \"x\"\nWifi is connected to one\""}},
               &asked);
  EXPECT_EQ(d.network_type, "Wi-Fi");
  EXPECT_NE(std::find(asked.begin(), asked.end(), Q{"ip", "addr", "show", "wlan0"}), asked.end());
  EXPECT_EQ(d.wifi_ssid, "Cafe ");
  EXPECT_EQ(d.wifi_rssi, "");
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Q{"dumpsys", "wifi"}), 0);

  // dumpsys wifi: "0x" skipped, quotes removed, the first RSSI in the whole answer.
  d = sheet_of({{Q{"dumpsys", "wifi"}, "x BSSID: 0x, RSSI: -70\nmWifiInfo SSID: \"Home\"Net, RSSI: -58, Link speed"}});
  EXPECT_EQ(d.wifi_ssid, "HomeNet");
  EXPECT_EQ(d.wifi_rssi, "-70 dBm");

  // Bluetooth: settings "null" and the placeholder address; the report's
  // first usable address and first non-empty name.
  d = sheet_of({{Q{"settings", "get", "global", "bluetooth_name"}, "null"},
                {Q{"settings", "get", "global", "bluetooth_on"}, "1"},
                {Q{"settings", "get", "secure", "bluetooth_address"}, "null"},
                {Q{"dumpsys", "bluetooth_manager"},
                 "name:\naddress: 02:00:00:00:00:00\naddress: 11:22:33:44:55:66\nname: Living room\nname: Kitchen"}});
  EXPECT_TRUE(d.bluetooth_enabled);
  EXPECT_EQ(d.bluetooth_mac, "11:22:33:44:55:66");
  EXPECT_EQ(d.bluetooth_name, "Living room");
}
