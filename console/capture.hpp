#pragma once
#include "common/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace console {

// A screencap on the TV pulled into save_path as Screenshot_<time>.png; the
// saved path is the result.
boost::asio::awaitable<common::Outcome> capture_screenshot(std::string device_id, std::string save_path);

// A fresh screencap as "data:image/png;base64,..."; the copies on the TV and
// in a private temporary folder are removed afterwards in the background.
boost::asio::awaitable<common::Outcome> get_screen_preview(std::string device_id);

}  // namespace console
