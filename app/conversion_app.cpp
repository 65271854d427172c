#include "app/conversion_app.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>

#include <cerrno>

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

int ConversionApp::RunProgressDialog(const RunOptions& options) {
  ProgressDialog dialog(options);
  dialog.exec();
  return dialog.RunSucceeded() ? 0 : 1;
}

bool ConversionApp::DisplayOpens(char* program) {
  const pid_t child = fork();
  if (child < 0) return true;  // cannot tell: the dialog is tried as before
  if (child == 0) {
    // Qt's complaints about the display go nowhere (the caller says what
    // it does instead), and its abort leaves no core file behind.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    alarm(30);  // a display that does not answer counts as not opened
    int argc = 1;
    char name[] = "db2convert";
    char* argv[] = {program != nullptr ? program : name, nullptr};
    const QGuiApplication probe(argc, argv);
    _exit(0);
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  return waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
