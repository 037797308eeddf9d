#pragma once
// Stand-ins for the desktop's network tools on Linux. Each one prints what the
// tool it replaces would print, so the back end reads both with one parser:
// - hardware_ports_listing(): the hardware-port listing ("Hardware Port: ..." /
//   "Device: ..." blocks), built from /sys/class/net;
// - wifi_link_report(): the Wi-Fi status report ("SSID: ...", "agrCtlRSSI: ...")
//   of the current Wi-Fi interface, built from `iw dev <if> link`;
// - ping_once(): one echo request with a one-second wait, by the system's ping.
//
// QV_WIFI_INTERFACE names one interface to treat as Wi-Fi whatever sysfs says
// (unset by default). Wired desktops and lab hosts use it so that the parts
// that insist on a Wi-Fi address (the phone receiver) have one.
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kWifiInterfaceOverride = "QV_WIFI_INTERFACE";

// Output and exit status of a short-lived tool, run by argv and waited for on
// the calling thread. Absent when it cannot be started.
struct ToolResult {
  bool success = false;  // exited with status 0
  std::string out;       // standard output as written
};
struct ToolStart {
  std::optional<ToolResult> result;
  std::string error;  // why it could not be started
};
ToolStart run_tool(const std::vector<std::string>& argv);

// Kind of a network interface as sysfs shows it.
enum class LinkKind { Wifi, Ethernet, Virtual, Loopback };
LinkKind link_kind(const std::string& interface_name);

// The hardware-port names the listing gives each kind.
inline constexpr const char* kWifiPort = "Wi-Fi";
inline constexpr const char* kEthernetPort = "Ethernet";
inline constexpr const char* kVirtualPort = "Virtual Interface";

// Absent when /sys/class/net cannot be read (the tool "cannot be started").
// Loopback is not a hardware port and is left out.
std::optional<std::string> hardware_ports_listing();

// The interface the Wi-Fi report is about: the override, else the first
// wireless interface by name. Absent when there is none.
std::optional<std::string> current_wifi_interface();

// Absent when there is no Wi-Fi interface, `iw` is missing or fails.
std::optional<std::string> wifi_link_report();

// Turns `iw dev <if> link` output into the report's lines; pure.
std::string wifi_report_from_iw_link(const std::string& iw_output);

// "AA:BB:CC:DD:EE:FF" read from sysfs; absent when the interface has no
// six-byte hardware address.
std::optional<std::string> interface_mac(const std::string& interface_name);

// The MAC of the default interface: the one of the IPv4 default route, else
// the first interface by name with a non-zero address. Error "Internal API
// error" when the interface list cannot be read; absent when nothing has one.
struct MacLookup {
  bool failed = false;
  std::optional<std::string> mac;
};
MacLookup default_mac_address();

}  // namespace platform
