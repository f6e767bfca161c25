// For tests: the process's QApplication, made on first use and kept for the whole run.
// Uses the offscreen platform unless QT_QPA_PLATFORM says otherwise. Main thread only.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <functional>

#include "runtime/tsan_suppressions.h"

// Qt's own libraries are not built for ThreadSanitizer (runtime/tsan_suppressions.h). A
// program with more such libraries defines its own list, which replaces this one.
#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
  return LANZHOU_TSAN_QT;
}
#endif

// The suppressions above, for a program started by a test (TSAN_OPTIONS=suppressions=...).
inline const char* QtTsanSuppressions() { return LANZHOU_TSAN_QT; }

namespace lanzhou::ui {

inline QApplication* TestApplication() {
  static QApplication* const app = [] {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "lanzhou-test";
    static char* argv[] = {name, nullptr};
    // Kept until the process ends: Qt must not be torn down by static destructors.
    return new QApplication(argc, argv);
  }();
  return app;
}

// Serves the UI thread's events until `done()` holds or `timeout_ms` passes; returns done().
inline bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 30000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    // Windows closed with deleteLater() go away here too.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace lanzhou::ui
