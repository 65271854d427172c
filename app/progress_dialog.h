// The progress dialog (template 102): the log, the record counter, the copy
// button and the OK button. It is the progress sink of the run it starts by
// itself a quarter of a second after it was created. The log follows the run
// (unless the user scrolled up) and ends with the run's summary; input to
// the dialog that arrives during the run is dropped (the run's message boxes
// take theirs).
#pragma once

#include <QIcon>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <string>

#include "convert/progress.h"
#include "convert/run_options.h"
#include "platform/qt/dialog_base.h"

class ProgressDialog final : public platform_qt::DialogBase, public ProgressSink {
  Q_OBJECT

 public:
  static constexpr int kStartTimerId = 1;
  static constexpr int kStartDelayMs = 250;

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

  bool IsFinished() const { return finished_; }
  // Every folder converted (meaningful once finished).
  bool RunSucceeded() const { return succeeded_; }

  // The log's text with its lines joined by "\r\n".
  std::string LogText() const;

  QLineEdit& RecordCounter() { return recordCounter_; }
  QPlainTextEdit& Log() { return log_; }
  QPushButton& OkButton() { return okButton_; }
  QPushButton& CopyButton() { return copyButton_; }
  const QIcon& DialogIcon() const { return icon_; }

 signals:
  void RunFinished();

 protected:
  void OnTimer(int id) override;

 private:
  // Drops user input aimed at the dialog while the run goes, but for
  // scrolling the log; the run's message boxes take theirs.
  class InputDuringRun final : public QObject {
   public:
    explicit InputDuringRun(const ProgressDialog& dialog) : dialog_(dialog) {}
    bool eventFilter(QObject* watched, QEvent* event) override;

   private:
    const ProgressDialog& dialog_;
  };

  // The dialog's initialisation: its icon, the progress sink, the start
  // timer, and both buttons disabled (and closing refused) until the run ends.
  void PrepareForTheRun();

  RunOptions options_;
  QIcon icon_;
  QLineEdit recordCounter_;
  QPlainTextEdit log_;
  QPushButton okButton_;
  QPushButton copyButton_;
  bool finished_ = false;
  bool succeeded_ = false;
};
