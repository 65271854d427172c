#include "app/conversion_app.h"

#include <QApplication>

#include "app/progress_dialog.h"
#include "resources/app_icon.h"

struct ConversionApp::Framework {
  Framework(int& argc, char** argv) : application(argc, argv) {}
  QApplication application;
};

ConversionApp::ConversionApp(int& argc, char** argv) : framework_(std::make_unique<Framework>(argc, argv)) {
  // The application profile's key; nothing is ever stored under it.
  QCoreApplication::setOrganizationName(QStringLiteral("Local AppWizard-Generated Applications"));
  QCoreApplication::setApplicationName(QStringLiteral("db2convert"));
  QApplication::setWindowIcon(MakeApplicationIcon());
}

ConversionApp::~ConversionApp() = default;

int ConversionApp::RunProgressDialog(const EngineCalls& engine) {
  ProgressDialog dialog(engine);
  dialog.exec();
  return dialog.RunSucceeded() ? 0 : 1;
}
