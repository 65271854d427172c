#include "app/veltrix_dlg.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/qt/clipboard.h"
#include "platform/qt/message_box.h"
#include "resources/app_icon.h"
#include "resources/dialog_template.h"

namespace {

using platform_qt::DialogRect;
using platform_qt::VerticalResize;

DialogRect RectOf(const dialog102::Item& item) {
  return {item.x, item.y, item.width, item.height};
}

// The control shows lines separated by "\n"; the log text joins them by
// "\r\n".
QString ToControlText(const std::string& text) {
  QString shown = QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return shown;
}

}  // namespace

CVELTRIXv2011DB2Dlg::CVELTRIXv2011DB2Dlg(const EngineCalls& engine)
    : DialogBase(dialog102::kCaption, dialog102::kClientWidth, dialog102::kClientHeight),
      engine_(engine),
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
  connect(&copyButton_, &QPushButton::clicked, this, &CVELTRIXv2011DB2Dlg::OnCopyToClipboard);

  OnInitDialog();
}

CVELTRIXv2011DB2Dlg::~CVELTRIXv2011DB2Dlg() {
  if (CurrentProgressSink() == this) SetProgressSink(nullptr);
}

void CVELTRIXv2011DB2Dlg::OnInitDialog() {
  setWindowIcon(icon_);
  SetProgressSink(this);
  SetTimer(kStartTimerId, kStartDelayMs);
  okButton_.setEnabled(false);
  copyButton_.setEnabled(false);
  SetClosable(false);
}

void CVELTRIXv2011DB2Dlg::OnTimer(int) {
  KillTimer(kStartTimerId);
  // Posted, so that the run starts from the event loop once the dialog has
  // been shown and painted.
  QMetaObject::invokeMethod(this, &CVELTRIXv2011DB2Dlg::OnStartConversion, Qt::QueuedConnection);
}

void CVELTRIXv2011DB2Dlg::OnStartConversion() {
  succeeded_ = RunConversion(engine_);
  copyButton_.setEnabled(true);
  okButton_.setEnabled(true);
  okButton_.setText(QStringLiteral("Done!"));
  SetClosable(true);
  finished_ = true;
  emit RunFinished();
}

std::string CVELTRIXv2011DB2Dlg::LogText() const {
  QString text = log_.toPlainText();
  text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
  return text.toLocal8Bit().toStdString();
}

void CVELTRIXv2011DB2Dlg::SetLogText(const std::string& text) {
  log_.setPlainText(ToControlText(text));
  log_.repaint();
}

void CVELTRIXv2011DB2Dlg::AppendLogLine(std::string_view line) {
  std::string text = LogText();
  if (!text.empty()) text += "\r\n";
  text += line;
  SetLogText(text);
}

void CVELTRIXv2011DB2Dlg::ShowCount(std::int32_t n) {
  recordCounter_.setText(QString::number(n));
  recordCounter_.repaint();
  // One non-waiting pass of the event loop so that the dialog can repaint.
  // Input stays queued until the run is over, as the buttons are disabled and
  // the log must not change under the run's hands.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CVELTRIXv2011DB2Dlg::ShowErrorBox(std::string_view caption, std::string_view text) {
  platform_qt::ShowErrorMessageBox(this, caption, text);
}

void CVELTRIXv2011DB2Dlg::ShowMessageBox(std::string_view text) {
  platform_qt::ShowMessageBox(this, text);
}

void CVELTRIXv2011DB2Dlg::OnCopyToClipboard() { platform_qt::SetClipboardText(LogText()); }
