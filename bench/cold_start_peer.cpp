// The cold-start peer: the least a Qt WebEngine program does to show a page, a
// window with one view on a static page (no script), the size of our main
// window, in the default profile. It draws the way ours does on the machine:
// in software where no GPU can be opened (the same choice, made the same way).
// Usage: qv_cold_start_peer [page.html]   (default: the page beside the source)
#include "shell/qt_application.hpp"

#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

int main(int argc, char** argv) {
  auto app = shell::make_qapplication(argc, argv);
  const QString page = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(QV_PEER_PAGE);
  QWebEngineView view;
  view.resize(1020, 670);
  view.setUrl(QUrl::fromLocalFile(page));
  view.show();
  return app->exec();
}
