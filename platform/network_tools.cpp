#include "platform/network_tools.hpp"

#include "common/process.hpp"
#include "common/spawn.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {

namespace fs = std::filesystem;

namespace {

const fs::path kSysNet = "/sys/class/net";

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  return line;
}

std::string wifi_override() {
  const char* v = std::getenv(kWifiInterfaceOverride);
  return v ? v : "";
}

std::vector<std::string> interface_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(kSysNet, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// iw escapes every byte of the SSID that is not printable ASCII as \xNN.
std::string unescape_iw(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  const auto ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

ToolStart run_tool(const std::vector<std::string>& argv) {
  ToolStart start;
  if (argv.empty()) {
    start.error = common::os_error(EINVAL);
    return start;
  }
  auto done = common::process::run_blocking(
      argv, {.out = common::process::Stdio::Capture, .err = common::process::Stdio::Discard});
  if (!done) {
    start.error = done.error();
    return start;
  }
  start.result = ToolResult{.success = done->exit_code == 0, .out = std::move(done->out)};
  return start;
}

LinkKind link_kind(const std::string& name) {
  if (!name.empty() && name == wifi_override()) return LinkKind::Wifi;
  const fs::path dir = kSysNet / name;
  if (read_small_file(dir / "type").value_or("") == "772") return LinkKind::Loopback;
  if (present(dir / "wireless") || present(dir / "phy80211")) return LinkKind::Wifi;
  // Bridges, veth pairs, tun/tap and the like have no device behind them.
  if (present(dir / "device")) return LinkKind::Ethernet;
  return LinkKind::Virtual;
}

std::optional<std::string> hardware_ports_listing() {
  std::error_code ec;
  if (!fs::is_directory(kSysNet, ec)) return std::nullopt;
  std::string out;
  for (const auto& name : interface_names()) {
    const char* port = nullptr;
    switch (link_kind(name)) {
      case LinkKind::Wifi: port = kWifiPort; break;
      case LinkKind::Ethernet: port = kEthernetPort; break;
      case LinkKind::Virtual: port = kVirtualPort; break;
      case LinkKind::Loopback: continue;
    }
    out += "\nHardware Port: ";
    out += port;
    out += "\nDevice: " + name + "\nEthernet Address: " + interface_mac(name).value_or("N/A") + "\n";
  }
  return out;
}

std::optional<std::string> current_wifi_interface() {
  if (auto o = wifi_override(); !o.empty()) return o;
  for (const auto& name : interface_names())
    if (link_kind(name) == LinkKind::Wifi) return name;
  return std::nullopt;
}

std::string wifi_report_from_iw_link(const std::string& iw_output) {
  std::string ssid;
  std::optional<std::string> rssi;
  std::istringstream in(iw_output);
  std::string line;
  while (std::getline(in, line)) {
    auto t = trim_ascii(line);
    if (t.starts_with("SSID: ")) {
      ssid = unescape_iw(t.substr(6));
    } else if (t.starts_with("signal:")) {
      auto v = trim_ascii(t.substr(7));
      rssi = std::string(v.substr(0, v.find(' ')));
    }
  }
  std::string report;
  if (rssi) report += "     agrCtlRSSI: " + *rssi + "\n";
  if (!ssid.empty()) report += "           SSID: " + ssid + "\n";
  return report;
}

std::optional<std::string> wifi_link_report() {
  auto wifi = current_wifi_interface();
  if (!wifi) return std::nullopt;
  // /usr/sbin is not on every user's PATH.
  for (const char* iw : {"iw", "/usr/sbin/iw", "/sbin/iw"}) {
    auto run = run_tool({iw, "dev", *wifi, "link"});
    if (!run.result) continue;
    if (!run.result->success) return std::nullopt;
    return wifi_report_from_iw_link(run.result->out);
  }
  return std::nullopt;
}

std::optional<std::string> interface_mac(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  auto text = read_small_file(kSysNet / name / "address");
  if (!text || text->size() != 17) return std::nullopt;
  std::string mac;
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = (*text)[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      mac.push_back(':');
    } else {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
      mac.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  return mac;
}

MacLookup default_mac_address() {
  MacLookup lookup;
  std::error_code ec;
  if (!fs::is_directory(kSysNet, ec)) {
    lookup.failed = true;
    return lookup;
  }
  auto usable = [](const std::string& name) -> std::optional<std::string> {
    if (link_kind(name) == LinkKind::Loopback) return std::nullopt;
    auto mac = interface_mac(name);
    if (!mac || *mac == "00:00:00:00:00:00") return std::nullopt;
    return mac;
  };
  // /proc/net/route: "Iface Destination Gateway ..." with the destination in hex.
  std::ifstream route("/proc/net/route");
  std::string line;
  std::getline(route, line);
  while (std::getline(route, line)) {
    std::istringstream fields(line);
    std::string iface, dest;
    if (fields >> iface >> dest && dest == "00000000") {
      if (auto mac = usable(iface)) {
        lookup.mac = mac;
        return lookup;
      }
    }
  }
  for (const auto& name : interface_names()) {
    if (auto mac = usable(name)) {
      lookup.mac = mac;
      return lookup;
    }
  }
  return lookup;
}

}  // namespace platform
