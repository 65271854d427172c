// The progress dialog on the Windows API: dialog template 102 from the
// program's resources, run modally. It starts the run by itself a quarter of
// a second after it was shown, is the run's progress sink, drops the input
// that arrives during the run (also what is still queued at its end), and
// ends with the button reading "Done!".
#pragma once

#include <windows.h>

#include <string>

#include "convert/progress.h"
#include "convert/run.h"

class Win32ProgressDialog final : public ProgressSink {
 public:
  static constexpr UINT kStartConversion = WM_USER + 7000;
  static constexpr UINT_PTR kStartTimerId = 1;
  static constexpr UINT kStartDelayMs = 250;

  explicit Win32ProgressDialog(const EngineCalls& engine) : engine_(engine) {}

  // Shows the dialog until the user closes it; true when every folder was
  // converted.
  bool Run(HINSTANCE instance);

  void AppendLogLine(std::string_view line) override;
  void ShowCount(std::int32_t record) override;
  void ShowErrorBox(std::string_view caption, std::string_view text) override;
  void ShowMessageBox(std::string_view text) override;

 private:
  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l);
  INT_PTR Handle(UINT message, WPARAM w, LPARAM l);
  void OnInitDialog();
  void OnStartConversion();
  void OnCopyToClipboard();
  HWND Item(int id) const { return GetDlgItem(window_, id); }

  EngineCalls engine_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  bool running_ = false;
  bool finished_ = false;
  bool succeeded_ = false;
};
