#pragma once
// Copies from the TV into a folder the interface names: the folder made when
// missing, the copy written under a temporary name and published under a
// name that no earlier copy holds.
#include "common/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace console {

// The local time as "%Y%m%d_%H%M%S".
std::string local_stamp();

struct PullRequest {
  std::string device_id;
  std::string remote;        // path on the TV
  std::string save_folder;   // as the interface sent it
  std::string prefix;        // "Screenshot_"
  std::string extension;     // ".png"
  std::string launch_error;  // "Failed to pull screenshot: "
};

// "<folder>/<prefix><stamp><extension>", or "<prefix><stamp>_2<extension>"
// and on when that name is taken. The saved path is the result.
boost::asio::awaitable<common::Outcome> pull_into_folder(PullRequest request);

}  // namespace console
