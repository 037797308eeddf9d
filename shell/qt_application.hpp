#pragma once
// The process's QApplication, made the way this machine draws best.
#include <memory>

class QApplication;

namespace shell {

// Where no GPU can be opened (shell/render_backend.hpp), Qt Quick, which draws
// the web views, draws in software, and with it the web engine; and no OpenGL
// is loaded at all, which spares the software rasterizer and its LLVM (~50 MiB).
// Programs started from here inherit only the first (QT_QUICK_BACKEND).
// Elsewhere the web views share OpenGL contexts, as the engine needs.
// `software` tells which was chosen. Call once, before any other Qt object.
std::unique_ptr<QApplication> make_qapplication(int& argc, char** argv, bool* software = nullptr);

}  // namespace shell
