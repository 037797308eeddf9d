#include "shell/render_backend.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace shell {
namespace {

bool openable(const std::filesystem::path& p) { return ::access(p.c_str(), R_OK | W_OK) == 0; }

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

bool gpu_device_available(const std::filesystem::path& dev) {
  if (openable(dev / "nvidiactl")) return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dev / "dri", ec), end; !ec && it != end; it.increment(ec)) {
    // A driver that can draw exposes a render node; a display-only one (a
    // virtual machine's framebuffer) has only its card node.
    if (it->path().filename().string().starts_with("renderD") && openable(it->path())) return true;
  }
  return false;
}

bool software_rendering_wanted(const std::filesystem::path& dev) {
  if (env_set("QT_QUICK_BACKEND") || env_set("QSG_RHI_BACKEND")) return false;
  return !gpu_device_available(dev);
}

}  // namespace shell
