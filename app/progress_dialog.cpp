#include "app/progress_dialog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QScrollBar>

#include "app/command_line.h"
#include "convert/run_report.h"

#include "platform/qt/clipboard.h"
#include "platform/qt/message_box.h"
#include "resources/app_icon.h"
#include "resources/dialog_template.h"

namespace {

using platform_qt::DialogRect;
using platform_qt::VerticalResize;

DialogRect RectOf(const dialog102::Item& item) { return {item.x, item.y, item.width, item.height}; }

// The control shows lines separated by "\n"; the log text joins them by
// "\r\n".
QString ToControlText(const std::string& text) {
  QString shown = QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return shown;
}

}  // namespace

bool ProgressDialog::InputDuringRun::eventFilter(QObject* watched, QEvent* event) {
  // Only input aimed at the progress dialog is dropped: a message box the
  // run shows ("IMPORT FAILED", "ISAM Error") is a window of its own and
  // must take its keys and clicks, or nothing could ever answer it. Input
  // is judged where it reaches a widget (the window system's window passes
  // it on to the widget under the pointer or with the focus), so that the
  // log's scroll bar can take the mouse.
  const QWidget* widget = qobject_cast<const QWidget*>(watched);
  if (widget == nullptr || widget->window() != &dialog_) return false;
  switch (event->type()) {
    case QEvent::Wheel:
      // Scrolling the log stays possible: the log stops following the run
      // while the user looks further up.
      return watched != dialog_.log_.viewport() && watched != dialog_.log_.verticalScrollBar();
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      return watched != dialog_.log_.verticalScrollBar();
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
      return true;
    default:
      return false;
  }
}

ProgressDialog::ProgressDialog(const RunOptions& options)
    : DialogBase(dialog102::kCaption, dialog102::kClientWidth, dialog102::kClientHeight),
      options_(options),
      icon_(MakeApplicationIcon()),
      recordCounter_(this),
      log_(this),
      okButton_(QString::fromLatin1(dialog102::kOkButton.text), this),
      copyButton_(QString::fromLatin1(dialog102::kCopyButton.text), this) {
  recordCounter_.setReadOnly(true);
  recordCounter_.setAlignment(Qt::AlignHCenter);
  log_.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log_.setLineWrapMode(QPlainTextEdit::WidgetWidth);
  okButton_.setDefault(true);

  PlaceControl(log_, RectOf(dialog102::kLog), VerticalResize::kGrow);
  PlaceControl(recordCounter_, RectOf(dialog102::kRecordCounter), VerticalResize::kFollowBottom);
  PlaceControl(copyButton_, RectOf(dialog102::kCopyButton), VerticalResize::kFollowBottom);
  PlaceControl(okButton_, RectOf(dialog102::kOkButton), VerticalResize::kFollowBottom);
  // Tab order of the template.
  setTabOrder(&okButton_, &recordCounter_);
  setTabOrder(&recordCounter_, &log_);
  setTabOrder(&log_, &copyButton_);

  connect(&okButton_, &QPushButton::clicked, this, &QDialog::accept);
  connect(&copyButton_, &QPushButton::clicked, this, &ProgressDialog::OnCopyToClipboard);

  PrepareForTheRun();
}

ProgressDialog::~ProgressDialog() {
  if (CurrentProgressSink() == this) SetProgressSink(nullptr);
}

void ProgressDialog::PrepareForTheRun() {
  setWindowIcon(icon_);
  SetProgressSink(this);
  SetTimer(kStartTimerId, kStartDelayMs);
  okButton_.setEnabled(false);
  copyButton_.setEnabled(false);
  SetClosable(false);
}

void ProgressDialog::OnTimer(int) {
  KillTimer(kStartTimerId);
  // Posted, so that the run starts from the event loop once the dialog has
  // been shown and painted.
  QMetaObject::invokeMethod(this, &ProgressDialog::OnStartConversion, Qt::QueuedConnection);
}

void ProgressDialog::OnStartConversion() {
  {
    // Input to the dialog of the run's time is dropped, also what is still
    // queued when it ends: a key pressed meanwhile must not act on the
    // finished dialog
    // (Enter or Escape would close it and the log with it), and a key typed
    // into the log must not change it under the run's hands.
    InputDuringRun filter(*this);
    QCoreApplication::instance()->installEventFilter(&filter);
    succeeded_ = RunConversionWithLog(options_, ProgramAndVersion());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::instance()->removeEventFilter(&filter);
  }
  copyButton_.setEnabled(true);
  okButton_.setEnabled(true);
  okButton_.setText(QStringLiteral("Done!"));
  SetClosable(true);
  finished_ = true;
  emit RunFinished();
}

std::string ProgressDialog::LogText() const {
  QString text = log_.toPlainText();
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return text.toLocal8Bit().toStdString();
}

void ProgressDialog::AppendLogLine(std::string_view line) {
  // The log follows its last line unless the user has scrolled up.
  QScrollBar& bar = *log_.verticalScrollBar();
  const bool atEnd = bar.value() >= bar.maximum();
  const int position = bar.value();
  // The same text as the control's own followed by "\r\n" and the line
  // (nothing in front of the first), without copying the whole log for each
  // line: a long run logs many thousand lines.
  const QString shown = ToControlText(std::string(line));
  if (log_.document()->isEmpty()) {
    log_.setPlainText(shown);
  } else {
    log_.appendPlainText(shown);
  }
  bar.setValue(atEnd ? bar.maximum() : position);
  log_.repaint();
}

void ProgressDialog::ShowCount(std::int32_t record, double) {
  recordCounter_.setText(QString::number(record));
  recordCounter_.repaint();
  // One non-waiting pass of the event loop so that the dialog can repaint
  // and the log be scrolled; other input is dropped while the run goes.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void ProgressDialog::ShowErrorBox(std::string_view caption, std::string_view text) {
  platform_qt::ShowErrorMessageBox(this, caption, text);
}

void ProgressDialog::ShowMessageBox(std::string_view text) { platform_qt::ShowWarningMessageBox(this, text); }

void ProgressDialog::OnCopyToClipboard() { platform_qt::SetClipboardText(LogText()); }
