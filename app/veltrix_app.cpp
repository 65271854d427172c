/*
 * Brings up Qt first, then runs the whole conversion inside one modal dialog's event loop.
 */
#include "app/veltrix_app.h"

#include "app/veltrix_dlg.h"
#include "resources/app_icon.h"

CVELTRIXv2011DB2App::CVELTRIXv2011DB2App(int& argc, char** argv) : application_(argc, argv) {
  // The application profile's key; nothing is ever stored under it.
  QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
  QCoreApplication::setApplicationName(QStringLiteral("db2convert"));
  QApplication::setWindowIcon(MakeApplicationIcon());
}

int CVELTRIXv2011DB2App::InitInstance(const EngineCalls& engine) {
  CVELTRIXv2011DB2Dlg dialog(engine);
  dialog.exec();
  // The value of exec() tells only how the dialog was closed, so the run's own outcome decides.
  return dialog.RunSucceeded() ? 0 : 1;
}
