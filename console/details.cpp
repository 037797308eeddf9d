#include "console/details.hpp"

#include "common/ascii.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>

#include <cmath>

namespace console {

namespace {

using common::utf8::split_white_space;
using common::utf8::trim;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// The text between the first and the second occurrence of sep (or the end).
std::optional<std::string_view> second_piece(std::string_view s, std::string_view sep) {
  const auto a = s.find(sep);
  if (a == std::string_view::npos) return std::nullopt;
  auto rest = s.substr(a + sep.size());
  return rest.substr(0, rest.find(sep));
}

std::string token_size_text(std::string_view token) {
  if (auto n = plain_number(token)) return size_text(*n);
  return std::string(token);
}


// Arrays at namespace scope: g++ 12 cannot keep one in a coroutine frame.
const std::pair<const char*, std::string DeviceDetails::*> kProperties[] = {
    {"ro.product.model", &DeviceDetails::model},
    {"ro.build.version.release", &DeviceDetails::android_version},
    {"ro.build.version.sdk", &DeviceDetails::sdk_version},
    {"ro.serialno", &DeviceDetails::serial},
    {"ro.product.cpu.abi", &DeviceDetails::cpu_arch},
    {"ro.opengles.version", &DeviceDetails::opengl_version},
};
const std::pair<const char*, std::string DeviceDetails::*> kInterfaces[] = {
    {"wlan0", &DeviceDetails::mac_wlan0},
    {"eth0", &DeviceDetails::mac_eth0},
};

template <class... A>
boost::asio::awaitable<std::optional<std::string>> ask(const ShellQuery& query, A&&... args) {
  return query(std::vector<std::string>{std::string(std::forward<A>(args))...});
}

constexpr std::string_view kNoBluetoothAddress = "02:00:00:00:00:00";

bool storage_rule(std::string_view answer, bool kib, DeviceDetails& d) {
  auto put = [&](const std::vector<std::string_view>& cols) {
    auto v = [&](std::size_t i) { return kib ? token_size_text(cols[i]) : std::string(cols[i]); };
    d.storage_total = v(1), d.storage_used = v(2), d.storage_free = v(3);
  };
  const auto lines = lines_of(answer);
  for (auto line : lines) {
    const auto cols = split_white_space(line);
    if (cols.size() >= 6 && cols[5] == "/data") {
      put(cols);
      return true;
    }
  }
  if (lines.size() >= 2) {
    const auto cols = split_white_space(lines[1]);
    if (cols.size() >= 4) {
      put(cols);
      return true;
    }
  }
  return false;
}

std::optional<std::uint64_t> meminfo_value(std::string_view line) {
  const auto cols = split_white_space(line);
  if (cols.size() < 2) return std::nullopt;
  return plain_number(cols[1]);
}

}  // namespace

std::optional<std::uint64_t> plain_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

std::string size_text(std::uint64_t kib) {
  // fmt rounds half to even on the binary value, as the sheet wants.
  if (kib <= 1024 * 1024) return fmt::format("{:.0f} MB", double(kib) / 1024.0);
  return fmt::format("{:.1f} GB", double(kib) / 1048576.0);
}

std::string grouped_size_text(std::string_view token) {
  std::string bare;
  for (char c : token)
    if (c != ',' && c != '(' && c != ')') bare += c;
  if (auto n = plain_number(bare)) return size_text(*n);
  return std::string(token);
}

nlohmann::ordered_json to_json(const DeviceDetails& d) {
  return nlohmann::ordered_json{
      {"model", d.model},
      {"android_version", d.android_version},
      {"sdk_version", d.sdk_version},
      {"serial", d.serial},
      {"resolution", d.resolution},
      {"density", d.density},
      {"ram_total", d.ram_total},
      {"ram_used", d.ram_used},
      {"ram_free", d.ram_free},
      {"storage_total", d.storage_total},
      {"storage_used", d.storage_used},
      {"storage_free", d.storage_free},
      {"cpu_hardware", d.cpu_hardware},
      {"cpu_cores", d.cpu_cores},
      {"cpu_arch", d.cpu_arch},
      {"gpu_renderer", d.gpu_renderer},
      {"opengl_version", d.opengl_version},
      {"uptime", d.uptime},
      {"network_type", d.network_type},
      {"network_ip", d.network_ip},
      {"mac_wlan0", d.mac_wlan0},
      {"mac_eth0", d.mac_eth0},
      {"wifi_ssid", d.wifi_ssid},
      {"wifi_rssi", d.wifi_rssi},
      {"bluetooth_name", d.bluetooth_name},
      {"bluetooth_mac", d.bluetooth_mac},
      {"bluetooth_enabled", d.bluetooth_enabled},
  };
}

boost::asio::awaitable<DeviceDetails> read_device_details(ShellQuery query) {
  DeviceDetails d;

  // Properties, as the TV gives them.
  for (const auto& [prop, field] : kProperties)
    if (auto a = co_await ask(query, "getprop", prop)) d.*field = *a;

  if (auto a = co_await ask(query, "dumpsys", "SurfaceFlinger")) {
    for (auto line : lines_of(*a))
      if (has(line, "GLES:") || has(line, "Renderer:")) {
        d.gpu_renderer = std::string(trim(line));
        break;
      }
  }

  if (auto a = co_await ask(query, "uptime", "-p")) {
    std::string s = *a;
    for (std::size_t p; (p = s.find("up ")) != std::string::npos;) s.erase(p, 3);
    d.uptime = s;
  } else if (auto b = co_await ask(query, "cut", "-d.", "-f1", "/proc/uptime")) {
    if (auto secs = plain_number(*b)) d.uptime = fmt::format("{}h {}m", *secs / 3600, (*secs % 3600) / 60);
  }

  if (auto a = co_await ask(query, "wm", "size"))
    if (auto p = second_piece(*a, ": ")) d.resolution = std::string(trim(*p));
  if (auto a = co_await ask(query, "wm", "density"))
    if (auto p = second_piece(*a, ": ")) d.density = std::string(trim(*p));

  bool storage = false;
  if (auto a = co_await ask(query, "df", "-h", "/data")) storage = storage_rule(*a, false, d);
  if (!storage)
    if (auto a = co_await ask(query, "df", "/data")) storage_rule(*a, true, d);

  if (auto a = co_await ask(query, "cat", "/proc/meminfo")) {
    std::uint64_t total = 0, available = 0, free = 0;
    for (auto line : lines_of(*a)) {
      auto v = meminfo_value(line);
      if (!v) continue;
      if (starts(line, "MemTotal:")) total = *v;
      else if (starts(line, "MemAvailable:")) available = *v;
      else if (starts(line, "MemFree:")) free = *v;
    }
    if (total != 0) {
      const std::uint64_t spare = available != 0 ? available : free;
      d.ram_total = size_text(total);
      // More spare than total is shown as nothing used.
      d.ram_used = size_text(total > spare ? total - spare : 0);
      d.ram_free = size_text(spare);
    }
  }
  if (d.ram_total.empty()) {
    if (auto a = co_await ask(query, "dumpsys", "meminfo")) {
      for (auto line : lines_of(*a)) {
        if (!has(line, "Total RAM:")) continue;
        const auto cols = split_white_space(line);
        for (std::size_t i = 0; i < cols.size(); ++i) {
          if (cols[i] == "Total" && i + 2 < cols.size() && cols[i + 1] == "RAM:")
            d.ram_total = grouped_size_text(cols[i + 2]);
          if ((cols[i] == "used," || cols[i] == "used") && i >= 1) d.ram_used = grouped_size_text(cols[i - 1]);
          if ((cols[i] == "free" || cols[i] == "free)") && i >= 1) d.ram_free = grouped_size_text(cols[i - 1]);
        }
        break;
      }
    }
  }

  if (auto a = co_await ask(query, "cat", "/proc/cpuinfo")) {
    for (std::size_t p = 0; (p = a->find("processor", p)) != std::string::npos; p += 9) ++d.cpu_cores;
    for (auto line : lines_of(*a))
      if (starts(line, "Hardware"))
        if (auto piece = second_piece(line, ":")) d.cpu_hardware = std::string(trim(*piece));
  }

  // Network.
  std::string iface = "wlan0";
  if (auto a = co_await ask(query, "ip", "route")) {
    for (auto line : lines_of(*a)) {
      if (!starts(line, "default via")) continue;
      if (has(line, "dev wlan0")) {
        iface = "wlan0", d.network_type = "Wi-Fi";
      } else if (has(line, "dev eth0")) {
        iface = "eth0", d.network_type = "Ethernet";
      }
      break;
    }
  }
  if (d.network_type.empty()) d.network_type = "Wi-Fi";

  if (auto a = co_await ask(query, "ip", "addr", "show", iface)) {
    for (auto line : lines_of(*a)) {
      const auto t = trim(line);
      if (!starts(t, "inet ")) continue;
      const auto cols = split_white_space(t);
      if (cols.size() < 2) continue;
      d.network_ip = std::string(cols[1].substr(0, cols[1].find('/')));
    }
  }

  for (const auto& [name, field] : kInterfaces) {
    auto a = co_await ask(query, "cat", fmt::format("/sys/class/net/{}/address", name));
    if (a && !a->empty()) {
      d.*field = *a;
      continue;
    }
    if (auto b = co_await ask(query, "ip", "addr", "show", name)) {
      for (auto line : lines_of(*b)) {
        const auto t = trim(line);
        if (!starts(t, "link/ether ")) continue;
        const auto cols = split_white_space(t);
        if (cols.size() >= 2) d.*field = std::string(cols[1]);
        break;
      }
    }
  }

  if (d.network_type == "Wi-Fi") {
    bool ssid_found = false;
    if (auto a = co_await ask(query, "cmd", "wifi", "status")) {
      for (auto line : lines_of(*a)) {
        if (!has(line, "Wifi is connected to")) continue;
        const auto q1 = line.find('"');
        if (q1 == std::string_view::npos) continue;
        const auto q2 = line.find('"', q1 + 1);
        if (q2 == std::string_view::npos) continue;
        d.wifi_ssid = std::string(line.substr(q1 + 1, q2 - q1 - 1));
        ssid_found = true;
      }
    }
    if (!ssid_found) {
      if (auto a = co_await ask(query, "dumpsys", "wifi")) {
        for (auto line : lines_of(*a)) {
          const auto p = line.find("SSID: ");
          if (p == std::string_view::npos) continue;
          auto rest = line.substr(p + 6);
          rest = rest.substr(0, rest.find(','));
          std::string v;
          for (char c : trim(rest))
            if (c != '"') v += c;
          if (v.empty() || v == "0x" || v == "<unknown ssid>") continue;
          d.wifi_ssid = v;
          break;
        }
        const std::string_view all = *a;
        if (const auto p = all.find("RSSI: "); p != std::string_view::npos) {
          auto rest = all.substr(p + 6);
          const auto end = rest.find_first_of(", \t\n\r\v\f");
          const auto v = trim(rest.substr(0, end));
          if (!v.empty()) d.wifi_rssi = std::string(v) + " dBm";
        }
      }
    }
  }

  if (auto a = co_await ask(query, "settings", "get", "global", "bluetooth_name"))
    if (*a != "null") d.bluetooth_name = *a;
  if (auto a = co_await ask(query, "settings", "get", "global", "bluetooth_on"))
    if (trim(*a) == "1") d.bluetooth_enabled = true;
  if (auto a = co_await ask(query, "settings", "get", "secure", "bluetooth_address"))
    if (*a != "null" && *a != kNoBluetoothAddress) d.bluetooth_mac = *a;

  if (!(d.bluetooth_enabled && !d.bluetooth_mac.empty())) {
    if (auto a = co_await ask(query, "dumpsys", "bluetooth_manager")) {
      if (!d.bluetooth_enabled) {
        const auto lower = common::ascii::lower(*a);  // the phrases are ASCII
        if (has(lower, "enabled: true") || has(lower, "state: on") || has(lower, "state: 12")) d.bluetooth_enabled = true;
      }
      for (auto line : lines_of(*a)) {
        const auto t = trim(line);
        if (d.bluetooth_mac.empty() && starts(t, "address:")) {
          if (auto p = second_piece(t, "address:")) {
            const auto v = trim(*p);
            if (!v.empty() && v != kNoBluetoothAddress) d.bluetooth_mac = std::string(v);
          }
        }
        if (d.bluetooth_name.empty() && starts(t, "name:"))
          if (auto p = second_piece(t, "name:")) d.bluetooth_name = std::string(trim(*p));
      }
    }
  }
  co_return d;
}

}  // namespace console
