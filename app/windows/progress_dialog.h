// The progress dialog of the Windows build (template 102 of the program's
// resources): the log, the record counter, the copy button and the OK
// button. It is the progress sink of the run it starts by itself a quarter
// of a second after it was shown. The log follows the run (unless the user
// scrolled up) and ends with the run's summary; input that arrives during the
// run is dropped, also what is still waiting when it ends, while the message
// boxes of the run take their answer as usual.
#pragma once

#include <string>

#include "convert/progress.h"
#include "convert/run_options.h"
#include "platform/windows_ui/dialog_base.h"

class ProgressDialog final : public platform_windows_ui::DialogBase, public ProgressSink {
 public:
  static constexpr int kStartTimerId = 1;
  static constexpr unsigned kStartDelayMs = 250;
  // The private message that starts the run (WM_USER + 7000).
  static constexpr UINT kStartConversionMessage = WM_USER + 7000;

  explicit ProgressDialog(const RunOptions& options);
  ~ProgressDialog() override;

  // ProgressSink: LogLine and ShowRecordCount write here while the dialog is
  // the current one.
  void AppendLogLine(std::string_view line) override;
  void ShowCount(std::int32_t record, double at) override;
  void ShowErrorBox(std::string_view caption, std::string_view text) override;
  void ShowMessageBox(std::string_view text) override;

  // The handler of the start message: the whole run, then the buttons.
  void OnStartConversion();
  // The copy button: the log's whole text onto the clipboard.
  void OnCopyToClipboard();

  bool IsRunning() const { return running_; }
  bool IsFinished() const { return finished_; }
  // Every folder converted (meaningful once finished).
  bool RunSucceeded() const { return succeeded_; }

  // The log's text (UTF-8), its lines joined by "\r\n".
  std::string LogText() const;

 protected:
  void OnInitDialog() override;
  void OnTimer(int id) override;
  void OnCommand(int id, int notification) override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) override;

 private:
  // True when the log's last line is in view (or the log needs no scrolling).
  bool LogShowsItsEnd() const;
  // The log control's own procedure, wrapped: keys and edits that reach it
  // while the run goes are dropped.
  static LRESULT CALLBACK LogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                       DWORD_PTR data);

  RunOptions options_;
  HICON bigIcon_ = nullptr;
  HICON smallIcon_ = nullptr;
  bool started_ = false;
  bool running_ = false;
  bool finished_ = false;
  bool succeeded_ = false;
};
