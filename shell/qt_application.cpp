#include "shell/qt_application.hpp"

#include "shell/render_backend.hpp"

#include <QApplication>

namespace shell {

std::unique_ptr<QApplication> make_qapplication(int& argc, char** argv, bool* software) {
  const bool soft = software_rendering_wanted();
  bool unset_gl = false;
  if (soft) {
    // Read by the scene graph at each new window and by the web engine as it
    // starts (it overrides a choice made through Qt Quick's interface).
    qputenv("QT_QUICK_BACKEND", "software");
    // Read as the platform plug-in starts: set only meanwhile, so that no
    // program started from here inherits it.
    unset_gl = !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION");
    if (unset_gl) qputenv("QT_XCB_GL_INTEGRATION", "none");
  } else {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  }
  auto app = std::make_unique<QApplication>(argc, argv);
  if (unset_gl) qunsetenv("QT_XCB_GL_INTEGRATION");
  if (software) *software = soft;
  return app;
}

}  // namespace shell
