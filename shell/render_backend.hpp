#pragma once
// How the windows are drawn. Where no GPU can be opened, OpenGL is Mesa's
// software rasterizer: it compiles a shader for every new kind of draw at the
// end of a frame, on the main thread, while the page's first calls wait for
// that thread, and it keeps a rasterizer thread per core. Drawing in software
// there shows the first page sooner and with less memory.
#include <filesystem>

namespace shell {

// Whether `dev` holds a GPU device this process may open: a DRM render node
// or NVIDIA's control device.
bool gpu_device_available(const std::filesystem::path& dev = "/dev");

// True when the windows should be drawn in software: no GPU device can be
// opened and the user has not chosen a scene-graph backend (QT_QUICK_BACKEND,
// QSG_RHI_BACKEND) themselves.
bool software_rendering_wanted(const std::filesystem::path& dev = "/dev");

}  // namespace shell
