// The application object: the windowing system's application and the modal
// progress dialog (Qt on Linux, the Windows API on Windows; one of
// conversion_app.cpp and windows/conversion_app.cpp is built).
#pragma once

#include <memory>

#include "convert/run_options.h"

class ConversionApp {
 public:
  // `argc` must outlive the object (Qt keeps a reference).
  ConversionApp(int& argc, char** argv);
  ~ConversionApp();
  ConversionApp(const ConversionApp&) = delete;
  ConversionApp& operator=(const ConversionApp&) = delete;

  // Whether the window system that Qt would use can be opened (the display
  // named by DISPLAY or WAYLAND_DISPLAY reached, its platform plugin
  // loaded). Qt ends the process when it cannot, so this is tried in a
  // child process before any application object exists; `program` is
  // argv[0]. Takes as long as Qt's start-up, at most half a minute. On
  // Windows the desktop is always there: true.
  static bool DisplayOpens(char* program);

  // Shows the progress dialog modally until the user closes it. The exit
  // code: 0 when every folder was converted, 1 otherwise.
  int RunProgressDialog(const RunOptions& options);

 private:
  struct Framework;
  std::unique_ptr<Framework> framework_;
};
