#pragma once
#include "common/outcome.hpp"
#include "common/task_group.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace console {

// A screencap on the TV pulled into save_path as Screenshot_<time>.png; the
// saved path is the result.
boost::asio::awaitable<common::Outcome> capture_screenshot(std::string device_id, std::string save_path);

// A fresh screencap as "data:image/png;base64,..."; the copies on the TV and
// in a private temporary folder are removed afterwards by a task in
// `cleanup` (its adb is killed and the folder still removed when the group
// is cancelled).
boost::asio::awaitable<common::Outcome> get_screen_preview(std::shared_ptr<common::TaskGroup> cleanup,
                                                           std::string device_id);

}  // namespace console
