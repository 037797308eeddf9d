#pragma once
// The native overlay that shows the phone's picture above the receiver
// window's web view: placed, masked (cut-outs let the page through) and fed
// by the media backend's layer. No Qt in this header.
#include "host/video_overlay.hpp"

#include <functional>
#include <memory>
#include <string_view>

class QWidget;

namespace shell {

class App;

// `find_window` runs on the main thread and names the top-level widget of a
// window label (none when it does not exist); `post` queues work there.
struct OverlayHostHooks {
  std::function<QWidget*(std::string_view label)> find_window;
  std::function<void(std::function<void()>)> post;
};
std::shared_ptr<host::VideoOverlayHost> make_video_overlay_host(OverlayHostHooks hooks);
std::shared_ptr<host::VideoOverlayHost> make_video_overlay_host(App& app);

}  // namespace shell
