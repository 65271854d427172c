// The application object: the Qt application and the modal progress dialog.
#pragma once

#include <QApplication>

#include "convert/run_options.h"

class ConversionApp {
 public:
  // `argc` must outlive the object (Qt keeps a reference).
  ConversionApp(int& argc, char** argv);

  // Shows the progress dialog modally until the user closes it. The exit
  // code: 0 when every folder was converted, 1 otherwise.
  int RunProgressDialog(const RunOptions& options);

 private:
  QApplication application_;
};
