#include "app/conversion_app.h"

#include "app/progress_dialog.h"
#include "resources/app_icon.h"

ConversionApp::ConversionApp(int& argc, char** argv) : application_(argc, argv) {
  // The application profile's key; nothing is ever stored under it.
  QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
  QCoreApplication::setApplicationName(QStringLiteral("db2convert"));
  QApplication::setWindowIcon(MakeApplicationIcon());
}

int ConversionApp::RunProgressDialog(const RunOptions& options) {
  ProgressDialog dialog(options);
  dialog.exec();
  return dialog.RunSucceeded() ? 0 : 1;
}
