#pragma once
// Start-up and shut-down of the application: the setup hook, the window-event
// and run-event handling, the second-launch handling, and `run` itself.
#include "core/host.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace core {

inline constexpr std::string_view kBacktraceVar = "QV_BACKTRACE";
// "0", "off", "false" or "no": the advertised service does not start and no
// mDNS responder opens a multicast socket (unit tests that run the start-up
// outside the lab set it).
inline constexpr std::string_view kLanServicesVar = "QV_LAN_SERVICES";
bool lan_services_enabled();

// Hooks the network subsystem fills for the others: what the advertised
// service reads, the native-WebRTC snapshot of the log export, the adapter
// list of the feedback device block, and the mDNS registrar.
void install_network_services();

// The setup hook, once the configured windows exist. Fails when the menus or
// the tray cannot be built (start-up is then abandoned).
std::expected<void, std::string> setup(Host& app, const std::vector<std::uint8_t>& tray_icon_rgba, int icon_width,
                                       int icon_height);

// The network services wait for the main window's first frame, so they do
// not compete with it. A shown window whose frame does not come this long
// after setup (a page that does not load) does not hold them longer; a start
// that keeps the window hidden draws no frame and waits only the shorter while.
inline constexpr std::chrono::seconds kServicesFallback{30};
inline constexpr std::chrono::seconds kHiddenServicesDelay{3};
// A window showed its first frame of a loaded page.
void on_first_frame(Host& app, const std::string& label);

// A close request of a window; true when the close is prevented.
bool on_close_requested(Host& app, const std::string& label);

void on_exit_requested();
void on_exit(Host& app);

// A second launch: the running instance brings its main window back.
void on_second_launch(Host& app);

// The program: never returns while the application lives; the exit code.
int run(int argc, char** argv);

}  // namespace core
