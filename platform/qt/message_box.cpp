/*
 * Shows modal Qt boxes, or hands their content to an installed function instead, which both box
 * functions look up on each call.
 */
#include "platform/qt/message_box.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QString>

namespace platform_qt {

namespace {

// Returns a reference to the one stored function, empty at first, so the setter and both boxes
// share it. There is no lock around it.
MessageBoxInterceptor& Interceptor() {
  static MessageBoxInterceptor interceptor;
  return interceptor;
}

// Passes the length along, since a string_view need not end in a zero byte.
QString ToQString(std::string_view text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

void ShowErrorMessageBox(QWidget* owner, std::string_view caption, std::string_view text) {
  if (Interceptor()) {
    Interceptor()(BoxIcon::kError, caption, text);
    return;
  }
  QMessageBox::critical(owner, ToQString(caption), ToQString(text));
}

void ShowWarningMessageBox(QWidget* owner, std::string_view text) {
  if (Interceptor()) {
    Interceptor()(BoxIcon::kWarning, {}, text);
    return;
  }
  QMessageBox::warning(owner, QCoreApplication::applicationName(), ToQString(text));
}

void SetMessageBoxInterceptor(MessageBoxInterceptor interceptor) { Interceptor() = std::move(interceptor); }

}  // namespace platform_qt
