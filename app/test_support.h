// Helpers shared by the app tests of the Qt build: those of both builds
// (app/test_files.h) and waiting on the Qt event loop.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <functional>

#include "app/test_files.h"

namespace app_test {

// Processes events until `done` holds or `timeoutMs` passed; answers `done`.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace app_test
