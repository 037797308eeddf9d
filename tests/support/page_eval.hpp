#pragma once
// Driving a shell window's page from a test: evaluate a script, wait for a
// condition, let the event loop run. Header-only; Qt tests only.
#include "shell/web_window.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QString>
#include <QVariant>
#include <QWebEnginePage>

#include <memory>

namespace qvtest {

// Runs the event loop for ms milliseconds.
inline void pump(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Evaluates an expression in the page; QVariant() when the time runs out.
inline QVariant eval(shell::Window* window, const QString& js, int timeout_ms = 10000) {
  auto* w = dynamic_cast<shell::WebWindow*>(window);
  if (!w) return {};
  // Shared with the callback: an answer that comes after the time ran out
  // still has somewhere to go, not the stack of a call that returned.
  struct Answer {
    QVariant value;
    bool done = false;
  };
  auto answer = std::make_shared<Answer>();
  w->page()->runJavaScript(js, [answer](const QVariant& v) {
    answer->value = v;
    answer->done = true;
  });
  QElapsedTimer t;
  t.start();
  while (!answer->done && t.elapsed() < timeout_ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return answer->value;
}

// Waits until the expression is truthy in the page.
inline bool wait_for(shell::Window* w, const QString& js, int timeout_ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < timeout_ms) {
    if (eval(w, "!!(" + js + ")", 2000).toBool()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return false;
}

}  // namespace qvtest
