// The application object: the windowing system's application and the modal
// progress dialog (Qt on Linux, the Windows API on Windows; one of
// conversion_app.cpp and windows/conversion_app.cpp is built).
#pragma once

#include <memory>

#include "convert/run.h"

class ConversionApp {
 public:
  // `argc` must outlive the object (Qt keeps a reference).
  ConversionApp(int& argc, char** argv);
  ~ConversionApp();
  ConversionApp(const ConversionApp&) = delete;
  ConversionApp& operator=(const ConversionApp&) = delete;

  // Shows the progress dialog modally until the user closes it. The exit
  // code: 0 when every folder was converted, 1 otherwise.
  int RunProgressDialog(const EngineCalls& engine);

 private:
  struct Framework;
  std::unique_ptr<Framework> framework_;
};
