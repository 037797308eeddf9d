#pragma once
// Handing a local path to the desktop: open a video or a folder with its
// default application, or show a file in its folder. Nothing is awaited.
#include "common/outcome.hpp"

#include <string>

namespace transcode {

using common::Outcome;

// open_video_file and open_directory are one operation under two names.
Outcome open_video_file(const std::string& path);
Outcome open_directory(const std::string& path);
Outcome show_in_folder(const std::string& path);

}  // namespace transcode
