#pragma once
// The TV console, the file browser and the phone-receiver window, built on
// demand and brought back instead of opened twice; the main window's inspector.
#include "common/outcome.hpp"
#include "core/host.hpp"

#include <optional>
#include <string>

namespace core {

// RFC 4648 section 5 alphabet, no padding.
std::string base64url(std::string_view bytes);

WindowSpec tv_window_spec();
WindowSpec file_browser_window_spec(const std::optional<std::string>& payload);
WindowSpec receiver_window_spec(double width, double height);

common::Outcome create_tv_window(Host& app);
common::Outcome create_file_browser_window(Host& app, const std::optional<std::string>& payload);
common::Outcome create_phone_receiver_window(Host& app);
std::expected<void, std::string> open_phone_receiver_window(Host& app, bool force);
common::Outcome open_main_devtools(Host& app);
// Title-bar treatment of the phone window; main thread.
void apply_receiver_titlebar(Host& app);

}  // namespace core
