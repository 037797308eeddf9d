#include "shell/render_backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct DevFolder {
  explicit DevFolder(const std::string& name = "dev")
      : root(fs::temp_directory_path() / ("qv-" + name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~DevFolder() { fs::remove_all(root); }
  void add(const std::string& relative) {
    fs::create_directories((root / relative).parent_path());
    std::ofstream(root / relative).put('\0');
  }
  fs::path root;
};

struct Unset {
  explicit Unset(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) saved = v;
    ::unsetenv(n);
  }
  ~Unset() { saved ? ::setenv(name, saved->c_str(), 1) : ::unsetenv(name); }
  const char* name;
  std::optional<std::string> saved;
};

TEST(RenderBackend, GpuDeviceIsARenderNodeOrNvidiaControl) {
  const struct {
    std::vector<std::string> nodes;
    bool gpu;
  } cases[] = {
      {{}, false},
      {{"dri/card0"}, false},  // a framebuffer that cannot draw
      {{"dri/by-path/pci-0000:00:02.0-render"}, false},
      {{"dri/card0", "dri/renderD128"}, true},
      {{"nvidiactl", "nvidia0"}, true},
  };
  for (const auto& c : cases) {
    DevFolder dev;
    for (const auto& n : c.nodes) dev.add(n);
    EXPECT_EQ(shell::gpu_device_available(dev.root), c.gpu) << testing::PrintToString(c.nodes);
  }
  EXPECT_FALSE(shell::gpu_device_available("/nonexistent/dev"));
}

TEST(RenderBackend, SoftwareOnlyWithoutGpuAndWithoutTheUsersChoice) {
  Unset quick("QT_QUICK_BACKEND"), rhi("QSG_RHI_BACKEND");
  DevFolder none("no-gpu");
  DevFolder gpu("gpu");
  gpu.add("dri/renderD128");
  EXPECT_TRUE(shell::software_rendering_wanted(none.root));
  EXPECT_FALSE(shell::software_rendering_wanted(gpu.root));

  ::setenv("QSG_RHI_BACKEND", "opengl", 1);
  EXPECT_FALSE(shell::software_rendering_wanted(none.root));
  ::unsetenv("QSG_RHI_BACKEND");
  ::setenv("QT_QUICK_BACKEND", "rhi", 1);
  EXPECT_FALSE(shell::software_rendering_wanted(none.root));
  ::setenv("QT_QUICK_BACKEND", "", 1);
  EXPECT_TRUE(shell::software_rendering_wanted(none.root));
}

}  // namespace
