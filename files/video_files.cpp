#include "files/video_files.hpp"

#include "platform/opener.hpp"

namespace transcode {

Outcome open_video_file(const std::string& path) {
  if (auto started = platform::open_path(path); !started) return std::unexpected(started.error());
  return nullptr;
}

Outcome open_directory(const std::string& path) { return open_video_file(path); }

Outcome show_in_folder(const std::string& path) {
  // The opener would take a leading "-" for an option; say so rather than
  // answering as if something had been shown.
  if (path.starts_with('-'))
    return std::unexpected("refusing to show \"" + path + "\": a leading \"-\" would be read as an option");
  platform::reveal_path(path);
  return nullptr;
}

}  // namespace transcode
