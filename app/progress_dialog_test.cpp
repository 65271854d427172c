#include "app/progress_dialog.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTimer>
#include <QMetaObject>
#include <QScrollBar>
#include <QTextBlock>

#include <array>
#include <string>
#include <vector>

#include "app/test_support.h"
#include "convert/run_report.h"
#include "platform/qt/message_box.h"
#include "resources/dialog_template.h"

namespace {

using app_test::WaitUntil;

// What the run saw of the dialog while it was running.
struct Observed {
  qint64 startedAfterMs = -1;
  bool visible = false;
  bool okEnabled = true;
  bool copyEnabled = true;
  bool closable = true;
  QString okText;
  int runs = 0;
};

ProgressDialog* runningDialog = nullptr;
QElapsedTimer sinceCreated;
Observed observed;
bool stepSucceeds = true;

bool ObservingStep() {
  ++observed.runs;
  observed.startedAfterMs = sinceCreated.elapsed();
  observed.visible = runningDialog->isVisible();
  observed.okEnabled = runningDialog->OkButton().isEnabled();
  observed.copyEnabled = runningDialog->CopyButton().isEnabled();
  observed.closable = runningDialog->IsClosable() || runningDialog->close();
  observed.okText = runningDialog->OkButton().text();
  LogLine("Converting accounts...");
  for (std::int32_t n = 0; n < 120; ++n) ShowRecordCount(n);
  LogLine("DONE converting accounts...");
  return stepSucceeds;
}

const std::array<TableStep, 1> kObservingSteps = {TableStep{"Account", &ObservingStep}};

IsamError Succeed(int, int) { return 0; }
IsamError FailRegistry(int, int) { return 5; }
IsamError StartOk(std::int16_t, std::int16_t, std::int16_t) { return 0; }
IsamError StartFails(std::int16_t, std::int16_t, std::int16_t) { return 46; }
IsamError Stop() { return 0; }
IsamError LockMode(std::int16_t) { return 0; }

constexpr EngineCalls kEngine{&Succeed, &StartOk, &Stop, &LockMode};

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    original_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    observed = Observed{};
    stepSucceeds = true;
    SetConversionSteps(kObservingSteps);
    platform_qt::SetMessageBoxInterceptor(
        [this](platform_qt::BoxIcon icon, std::string_view caption, std::string_view text) {
          const char* kind = icon == platform_qt::BoxIcon::kWarning ? "warning|" : "";
          boxes_.push_back(kind + std::string(caption) + "|" + std::string(text));
        });
  }
  void TearDown() override {
    platform_qt::SetMessageBoxInterceptor({});
    SetConversionSteps({});
    runningDialog = nullptr;
    std::filesystem::current_path(original_);
  }

  app_test::TempFolder folder_;
  std::filesystem::path original_;
  std::vector<std::string> boxes_;
};

TEST_F(DialogTest, WaitsAQuarterSecondRunsWithButtonsDisabledThenReadsDone) {
  sinceCreated.start();
  ProgressDialog dialog(kEngine);
  runningDialog = &dialog;
  dialog.show();

  EXPECT_EQ(dialog.windowTitle(), "VELTRIX v2011 DB2 Conversion");
  EXPECT_EQ(dialog.OkButton().text(), "OK");
  EXPECT_FALSE(dialog.OkButton().isEnabled());
  EXPECT_FALSE(dialog.CopyButton().isEnabled());
  EXPECT_FALSE(dialog.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(dialog.windowFlags() & Qt::WindowSystemMenuHint);
  EXPECT_FALSE(dialog.windowIcon().isNull());
  EXPECT_TRUE(dialog.IsTimerRunning(ProgressDialog::kStartTimerId));
  // Neither closing nor Escape nor a click ends the waiting dialog.
  EXPECT_FALSE(dialog.close());
  dialog.reject();
  dialog.OkButton().click();
  EXPECT_TRUE(dialog.isVisible());

  ASSERT_TRUE(WaitUntil([&] { return dialog.IsFinished(); }));
  // The run starts from the timer, once the dialog is up: never before the
  // delay (a precise timer does not fire early) and never while hidden. No
  // upper bound: a loaded machine may start it as late as it likes.
  EXPECT_GE(observed.startedAfterMs, ProgressDialog::kStartDelayMs);
  EXPECT_TRUE(observed.visible);
  EXPECT_FALSE(observed.okEnabled);
  EXPECT_FALSE(observed.copyEnabled);
  EXPECT_FALSE(observed.closable);
  EXPECT_EQ(observed.okText, "OK");
  EXPECT_FALSE(dialog.IsTimerRunning(ProgressDialog::kStartTimerId));

  EXPECT_EQ(dialog.OkButton().text(), "Done!");
  EXPECT_TRUE(dialog.OkButton().isEnabled());
  EXPECT_TRUE(dialog.CopyButton().isEnabled());
  EXPECT_TRUE(dialog.RunSucceeded());
  EXPECT_EQ(dialog.RecordCounter().text(), "100");
  // The run's lines, then its summary.
  const std::string folder = folder_.path().string();
  EXPECT_EQ(dialog.LogText(), "\r\nCurrent data path:" + folder +
                                  "\r\nConverting accounts...\r\nDONE converting accounts..."
                                  "\r\n\r\nSummary of the run:\r\nFolders converted: 1 of 1"
                                  "\r\n  converted: " +
                                  folder +
                                  "\r\nRecords refused (left out of the new tables, see the "
                                  "lines \"not added error\"): 0"
                                  "\r\nRecords that did not match their old index: 0"
                                  "\r\nLog file: " +
                                  folder + "/DB2CONV.LOG");
  EXPECT_TRUE(boxes_.empty());

  // The run happens once.
  WaitUntil([] { return false; }, 400);
  EXPECT_EQ(observed.runs, 1);
  dialog.OkButton().click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

// Two tables that only log and count: side by side they run on threads of
// their own and touch no control.
bool LoggingStep(const char* name) {
  LogLine(std::string("Converting ") + name + "...");
  for (std::int32_t n = 0; n < 120; ++n) ShowRecordCount(n);
  LogLine(std::string("DONE converting ") + name + "...");
  return true;
}
bool FirstLoggingStep() { return LoggingStep("accounts"); }
bool SecondLoggingStep() { return LoggingStep("bills"); }
const std::array<TableStep, 2> kLoggingSteps = {TableStep{"Account", &FirstLoggingStep},
                                                TableStep{"Bill", &SecondLoggingStep}};

TEST_F(DialogTest, TablesSideBySideShowTheirLinesInTableOrder) {
  SetConversionSteps(kLoggingSteps);
  SetConversionJobs(4);
  ProgressDialog dialog(kEngine);
  dialog.show();
  const bool finished = WaitUntil([&] { return dialog.IsFinished(); });
  SetConversionJobs(1);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(dialog.RunSucceeded());
  EXPECT_EQ(dialog.RecordCounter().text(), "100");
  const std::string log = dialog.LogText();
  EXPECT_NE(log.find("\r\nConverting accounts...\r\nDONE converting accounts..."
                     "\r\nConverting bills...\r\nDONE converting bills...\r\n\r\nSummary of the run:"),
            std::string::npos)
      << log;
}

TEST_F(DialogTest, CopyPutsExactlyTheLogTextOnTheClipboard) {
  ProgressDialog dialog(kEngine);
  runningDialog = &dialog;
  dialog.KillTimer(ProgressDialog::kStartTimerId);
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  dialog.CopyButton().click();  // disabled: nothing happens
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");

  dialog.OnStartConversion();
  const QString expected = QString::fromLocal8Bit(dialog.LogText());
  EXPECT_TRUE(expected.startsWith("\r\nCurrent data path:"));
  for (int i = 0; i < 2; ++i) {
    QGuiApplication::clipboard()->setText(QStringLiteral("between"));
    dialog.CopyButton().click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), expected);
  }
}

TEST_F(DialogTest, CopyOfAnEmptyLogPutsAnEmptyText) {
  ProgressDialog dialog(EngineCalls{&FailRegistry, &StartOk, &Stop, &LockMode});
  dialog.KillTimer(ProgressDialog::kStartTimerId);
  dialog.OnStartConversion();
  EXPECT_FALSE(dialog.RunSucceeded());
  EXPECT_TRUE(boxes_.empty());
  dialog.Log().clear();  // the run's summary
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  dialog.CopyButton().click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "");
  EXPECT_EQ(dialog.OkButton().text(), "Done!");
}

TEST_F(DialogTest, RunFailuresShowTheirMessageBoxes) {
  {
    ProgressDialog dialog(EngineCalls{&Succeed, &StartFails, &Stop, &LockMode});
    dialog.KillTimer(ProgressDialog::kStartTimerId);
    dialog.OnStartConversion();
    EXPECT_EQ(boxes_, std::vector<std::string>{"ISAM Error|ISAM initialization error: 46"});
    EXPECT_TRUE(dialog.OkButton().isEnabled());
  }
  boxes_.clear();
  stepSucceeds = false;
  ProgressDialog dialog(kEngine);
  runningDialog = &dialog;
  dialog.KillTimer(ProgressDialog::kStartTimerId);
  dialog.OnStartConversion();
  EXPECT_EQ(boxes_, std::vector<std::string>{"warning||IMPORT FAILED"});
  EXPECT_EQ(dialog.OkButton().text(), "Done!");
}

// The real box of a failed run, shown while the run's input is dropped, is
// answered by Enter as usual; a box still up long after is closed by force
// so that a broken filter fails the test rather than hanging it.
TEST_F(DialogTest, BoxShownDuringTheRunTakesItsAnswer) {
  platform_qt::SetMessageBoxInterceptor({});
  stepSucceeds = false;
  ProgressDialog dialog(kEngine);
  runningDialog = &dialog;
  QString text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool forced = false;
  QElapsedTimer sinceBox;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    if (!sinceBox.isValid()) {
      sinceBox.start();
      text = box->text();
      icon = box->icon();
      QCoreApplication::postEvent(box, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
      QCoreApplication::postEvent(box, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier));
    } else if (sinceBox.elapsed() > 10000) {
      forced = true;
      box->done(QMessageBox::Ok);
    }
  });
  watcher.start(20);
  dialog.show();
  ASSERT_TRUE(WaitUntil([&] { return dialog.IsFinished(); }, 60000));
  EXPECT_EQ(text, "IMPORT FAILED");
  EXPECT_EQ(icon, QMessageBox::Warning);
  EXPECT_FALSE(forced) << "the box took no key";
  EXPECT_EQ(dialog.OkButton().text(), "Done!");
}

TEST_F(DialogTest, LogLineAppendsToTheControlsTextJoiningLinesByCrLf) {
  ProgressDialog dialog(kEngine);
  dialog.KillTimer(ProgressDialog::kStartTimerId);

  LogLine("first");
  EXPECT_EQ(dialog.LogText(), "first");
  LogLine("\r\n");
  LogLine("second");
  EXPECT_EQ(dialog.LogText(), "first\r\n\r\n\r\nsecond");
  // Shown as separate lines: first, two empty lines, second.
  EXPECT_EQ(dialog.Log().document()->blockCount(), 4);
  EXPECT_EQ(dialog.Log().document()->findBlockByNumber(3).text(), "second");

  // What the control holds is what the next line is appended to.
  dialog.Log().setPlainText(QStringLiteral("typed"));
  LogLine("next");
  EXPECT_EQ(dialog.LogText(), "typed\r\nnext");
}

TEST_F(DialogTest, ShowRecordCountUpdatesAndPumpsOnlyAtMultiplesOfFifty) {
  ProgressDialog dialog(kEngine);
  dialog.KillTimer(ProgressDialog::kStartTimerId);
  int delivered = 0;
  QMetaObject::invokeMethod(
      &dialog, [&] { ++delivered; }, Qt::QueuedConnection);

  for (std::int32_t n = 1; n < 50; ++n) ShowRecordCount(n);
  EXPECT_EQ(dialog.RecordCounter().text(), "");
  EXPECT_EQ(delivered, 0);

  for (std::int32_t n : {0, 50, 100}) {
    ShowRecordCount(n);
    EXPECT_EQ(dialog.RecordCounter().text(), QString::number(n));
  }
  EXPECT_EQ(delivered, 1);
  EXPECT_TRUE(dialog.RecordCounter().isReadOnly());
  EXPECT_EQ(dialog.RecordCounter().alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
}

TEST_F(DialogTest, ControlsSitAtTheTemplatePositionsAndFollowAResize) {
  ProgressDialog dialog(kEngine);
  dialog.KillTimer(ProgressDialog::kStartTimerId);
  const auto rect = [&](const dialog102::Item& i) { return dialog.ToPixels({i.x, i.y, i.width, i.height}); };
  EXPECT_EQ(dialog.size(), dialog.ToPixels({0, 0, 320, 200}).size());
  EXPECT_EQ(dialog.Log().geometry(), rect(dialog102::kLog));
  EXPECT_EQ(dialog.RecordCounter().geometry(), rect(dialog102::kRecordCounter));
  EXPECT_EQ(dialog.CopyButton().geometry(), rect(dialog102::kCopyButton));
  EXPECT_EQ(dialog.OkButton().geometry(), rect(dialog102::kOkButton));
  // 8-point dialog font: a dialog unit is a quarter of the average character
  // width and an eighth of the font height.
  EXPECT_EQ(rect(dialog102::kOkButton).height(), (21 * dialog.BaseUnitY() + 4) / 8);

  dialog.show();
  const QSize before = dialog.size();
  dialog.resize(before.width() * 2, before.height() + 100);
  EXPECT_EQ(dialog.Log().height(), rect(dialog102::kLog).height() + 100);
  EXPECT_EQ(dialog.OkButton().y(), rect(dialog102::kOkButton).y() + 100);
  EXPECT_EQ(dialog.OkButton().height(), rect(dialog102::kOkButton).height());
  EXPECT_NEAR(dialog.OkButton().width(), 2 * rect(dialog102::kOkButton).width(), 2);
}

// A long run: many lines, and keys pressed while it goes that are still
// queued when it ends (Enter and Escape to the dialog, a letter and Enter to
// the log that has the focus).
int longRunScrolledAt = -1;
bool scrollUpDuringRun = false;
bool LongStep() {
  LogLine("Converting accounts...");
  for (int i = 0; i < 80; ++i) {
    LogLine("Record " + std::to_string(i) + " not added error: 2");
    ShowRecordCount(i);
    if (i == 60 && scrollUpDuringRun) {
      runningDialog->Log().verticalScrollBar()->setValue(3);  // as the user would
    }
  }
  longRunScrolledAt = runningDialog->Log().verticalScrollBar()->value();
  runningDialog->Log().setFocus();
  for (QObject* target :
       {static_cast<QObject*>(runningDialog), static_cast<QObject*>(&runningDialog->Log())}) {
    for (const int key : {Qt::Key_Return, Qt::Key_Escape, Qt::Key_A, Qt::Key_Enter}) {
      QCoreApplication::postEvent(
          target, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_A ? "a" : ""));
      QCoreApplication::postEvent(target, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
    }
  }
  LogLine("DONE converting accounts...");
  return true;
}

const std::array<TableStep, 1> kLongSteps = {TableStep{"Account", &LongStep}};

TEST_F(DialogTest, LogFollowsTheRunAndKeysPressedDuringTheRunAreDropped) {
  SetConversionSteps(kLongSteps);
  scrollUpDuringRun = false;
  ProgressDialog dialog(kEngine);
  runningDialog = &dialog;
  dialog.show();
  ASSERT_TRUE(WaitUntil([&] { return dialog.IsFinished(); }));
  const std::string log = dialog.LogText();
  // Whatever was queued is delivered by now; none of it acted.
  WaitUntil([] { return false; }, 200);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.result(), 0);
  EXPECT_EQ(dialog.LogText(), log);
  EXPECT_EQ(log.find("\na"), std::string::npos);

  // The log shows its last line: at the end of the run and while it went.
  const QScrollBar& bar = *dialog.Log().verticalScrollBar();
  EXPECT_GT(bar.maximum(), 0);
  EXPECT_EQ(bar.value(), bar.maximum());
  EXPECT_GT(longRunScrolledAt, 0);
  EXPECT_TRUE(log.ends_with("/DB2CONV.LOG")) << log;

  // The log file holds the same lines after its first (date, time, version).
  const std::string file = app_test::ReadFile(folder_.path() / kRunLogName);
  const std::size_t firstEnd = file.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_NE(file.substr(0, firstEnd).find(" db2convert "), std::string::npos) << file;
  std::string expected = log;
  for (std::size_t at; (at = expected.find("\r\n")) != std::string::npos;) expected.replace(at, 2, "\n");
  EXPECT_EQ(file.substr(firstEnd + 1), expected + "\n");

  // Now the keys work again.
  dialog.OkButton().setFocus();
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(&dialog, &enter);
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(DialogTest, LogScrolledUpByTheUserStaysWhereItIs) {
  SetConversionSteps(kLongSteps);
  scrollUpDuringRun = true;
  ProgressDialog dialog(kEngine);
  runningDialog = &dialog;
  dialog.show();
  ASSERT_TRUE(WaitUntil([&] { return dialog.IsFinished(); }));
  EXPECT_EQ(longRunScrolledAt, 3);
  EXPECT_EQ(dialog.Log().verticalScrollBar()->value(), 3);
  scrollUpDuringRun = false;
}

}  // namespace
