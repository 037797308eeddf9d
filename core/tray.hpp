#pragma once
// The application menu, the tray icon with its menu, the handler of both
// menus' clicks, the tray's two media-library tasks and its two commands.
#include "common/outcome.hpp"
#include "core/host.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace files {
struct MediaServerState;
}

namespace core {

std::vector<MenuEntry> app_menu();
std::vector<MenuEntry> tray_menu(bool autostart_checked);

// Near-white pixels become dark grey (80), every other pixel light grey (220);
// alpha is kept. rgba: 4 bytes per pixel.
std::vector<std::uint8_t> grey_rendering(const std::vector<std::uint8_t>& rgba);

// Setup steps 8 to 10: the app menu with the handler of every menu event, the
// tray, and the tray context handed to the media server state.
std::expected<void, std::string> build_menus_and_tray(Host& app, const std::vector<std::uint8_t>& icon_rgba,
                                                      int width, int height);

void handle_menu_event(Host& app, const std::string& id);
boost::asio::awaitable<void> open_folder_task(Host& app);
boost::asio::awaitable<void> media_toggle_task(Host& app);

common::Outcome set_tray_mirror_text(files::MediaServerState& state, const std::string& text);
common::Outcome set_tray_autostart(files::MediaServerState& state, bool enabled);

// The product website opened by "关于" and "青禾官网": the deployment setting
// "website_host" (an address, or a host name taken as https), empty by default.
std::string product_website();
// Replaces the deployment setting (tests); nullopt restores it.
void set_product_website(std::optional<std::string> address);

}  // namespace core
