#include "app/conversion_app.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <commctrl.h>

#include "app/windows/progress_dialog.h"
#include "platform/windows_ui/console_window.h"

// The Windows API needs no application object of its own.
struct ConversionApp::Framework {};

ConversionApp::ConversionApp(int&, char**) {
  // Started from the desktop, the console window the system opened for this
  // console program goes away at once; the dialog is the program's window.
  platform_windows_ui::LeaveOwnConsole();
  INITCOMMONCONTROLSEX controls{};
  controls.dwSize = sizeof controls;
  controls.dwICC = ICC_WIN95_CLASSES;
  InitCommonControlsEx(&controls);
}

ConversionApp::~ConversionApp() = default;

bool ConversionApp::DisplayOpens(char*) { return true; }

int ConversionApp::RunProgressDialog(const RunOptions& options) {
  ProgressDialog dialog(options);
  dialog.RunModal();
  return dialog.RunSucceeded() ? 0 : 1;
}
