// The application object: the Qt application and the modal progress dialog.
#pragma once

#include <QApplication>

#include "convert/run.h"

class CVELTRIXv2011DB2App {
 public:
  // `argc` must outlive the object (Qt keeps a reference).
  CVELTRIXv2011DB2App(int& argc, char** argv);

  // Shows the progress dialog modally until the user closes it. The exit
  // code: 0 when every folder was converted, 1 otherwise.
  int InitInstance(const EngineCalls& engine);

 private:
  QApplication application_;
};
