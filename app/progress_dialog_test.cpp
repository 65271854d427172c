#include "app/progress_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>

#include <array>
#include <string>
#include <vector>

#include "app/dialog_test_runs.h"
#include "app/test_support.h"
#include "convert/run_report.h"
#include "platform/qt/message_box.h"
#include "resources/dialog_template.h"

namespace {

using app_test::WaitUntil;

// What the run saw of the dialog while it was running.
struct Observed {
  // The defaults are the opposite of what the first test expects, so a step that was never called
  // fails its checks: -1 is below the delay, and the buttons count as enabled.
  qint64 startedAfterMs = -1;
  bool visible = false;
  bool okEnabled = true;
  bool copyEnabled = true;
  bool closable = true;
  QString okText;
  int runs = 0;
};

// Not owned: it points at a dialog on a test's stack. The steps dereference it without a check.
ProgressDialog* runningDialog = nullptr;
QElapsedTimer sinceCreated;
Observed observed;
bool stepSucceeds = true;

bool ObservingStep(TableRun&) {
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

class DialogTest : public ::testing::Test {
 protected:
  // The dialog's run: the fixture's steps and jobs.
  RunOptions Options(const EngineCalls& engine = app_test::kEngine) const {
    return app_test::DialogRunOptions(steps_, jobs_, engine);
  }

  void SetUp() override {
    original_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    observed = Observed{};
    stepSucceeds = true;
    platform_qt::SetMessageBoxInterceptor(
        [this](platform_qt::BoxIcon icon, std::string_view caption, std::string_view text) {
          const char* kind = icon == platform_qt::BoxIcon::kWarning ? "warning|" : "";
          boxes_.push_back(kind + std::string(caption) + "|" + std::string(text));
        });
  }
  void TearDown() override {
    platform_qt::SetMessageBoxInterceptor({});
    runningDialog = nullptr;
    std::filesystem::current_path(original_);
  }

  std::span<const TableStep> steps_ = kObservingSteps;
  int jobs_ = 1;
  app_test::TempFolder folder_;
  std::filesystem::path original_;
  std::vector<std::string> boxes_;
};

TEST_F(DialogTest, WaitsAQuarterSecondRunsWithButtonsDisabledThenReadsDone) {
  sinceCreated.start();
  ProgressDialog dialog(Options());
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
                                  "\r\nMemory for the block caches: 16 MiB (as given with --memory)"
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

TEST_F(DialogTest, TablesSideBySideShowTheirLinesInTableOrder) {
  steps_ = app_test::kLoggingSteps;
  jobs_ = 4;
  ProgressDialog dialog(Options());
  dialog.show();
  const bool finished = WaitUntil([&] { return dialog.IsFinished(); });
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
  ProgressDialog dialog(Options());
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
  ProgressDialog dialog(Options(app_test::kRegistryFails));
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
    ProgressDialog dialog(Options(app_test::kStartFails));
    dialog.KillTimer(ProgressDialog::kStartTimerId);
    dialog.OnStartConversion();
    EXPECT_EQ(boxes_, std::vector<std::string>{"ISAM Error|ISAM initialization error: 46"});
    EXPECT_TRUE(dialog.OkButton().isEnabled());
  }
  boxes_.clear();
  stepSucceeds = false;
  ProgressDialog dialog(Options());
  runningDialog = &dialog;
  dialog.KillTimer(ProgressDialog::kStartTimerId);
  dialog.OnStartConversion();
  EXPECT_EQ(boxes_, std::vector<std::string>{"warning||IMPORT FAILED"});
  EXPECT_EQ(dialog.OkButton().text(), "Done!");
}

// How a user answers a message box.
enum class Answer { kReturn, kSpace, kEscape, kClick };

// Answers the first message box shown while it lives, as a user would: a key
// or a click on its OK button, delivered to the box's window through the
// window system's input path (as the platform delivers a real key or click),
// so that every event filter of the application sees it. A box that the
// answer does not close within the time-out is closed here, so that a test
// whose boxes cannot be answered fails instead of waiting for ever.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(Answer answer) : answer_(answer) {
    QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
    poll_.start(10);
  }

  bool Answered() const { return answered_; }
  bool ClosedByTheAnswer() const { return answered_ && !forced_; }
  QMessageBox::Icon Icon() const { return icon_; }
  const QString& Text() const { return text_; }

 private:
  void Poll() {
    QMessageBox* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!answered_) {
      if (box == nullptr || !box->isVisible() || box->windowHandle() == nullptr ||
          !box->windowHandle()->isExposed()) {
        return;
      }
      box_ = box;
      icon_ = box->icon();
      text_ = box->text();
      answered_ = true;
      sinceAnswered_.start();
      QWindow* window = box->windowHandle();
      switch (answer_) {
        case Answer::kReturn:
          QTest::keyClick(window, Qt::Key_Return);
          break;
        case Answer::kSpace:
          QTest::keyClick(window, Qt::Key_Space);
          break;
        case Answer::kEscape:
          QTest::keyClick(window, Qt::Key_Escape);
          break;
        case Answer::kClick: {
          QAbstractButton* ok = box->button(QMessageBox::Ok);
          if (ok == nullptr) break;
          QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, ok->mapTo(box, ok->rect().center()));
          break;
        }
      }
      return;
    }
    if (box_ == nullptr || !box_->isVisible()) {
      poll_.stop();
    } else if (sinceAnswered_.elapsed() > 10000) {
      forced_ = true;
      box_->done(QMessageBox::Ok);
    }
  }

  Answer answer_;
  QTimer poll_;
  QPointer<QMessageBox> box_;
  bool answered_ = false;
  bool forced_ = false;
  QElapsedTimer sinceAnswered_;
  QMessageBox::Icon icon_ = QMessageBox::NoIcon;
  QString text_;
};

TEST_F(DialogTest, RunsMessageBoxesAreRealAndTakeAKeyOrAClick) {
  platform_qt::SetMessageBoxInterceptor({});
  struct Case {
    bool engineStarts;
    Answer answer;
    QMessageBox::Icon icon;
    const char* text;
  };
  const Case cases[] = {
      {false, Answer::kReturn, QMessageBox::Critical, "ISAM initialization error: 46"},
      {false, Answer::kSpace, QMessageBox::Critical, "ISAM initialization error: 46"},
      {false, Answer::kEscape, QMessageBox::Critical, "ISAM initialization error: 46"},
      {false, Answer::kClick, QMessageBox::Critical, "ISAM initialization error: 46"},
      {true, Answer::kReturn, QMessageBox::Warning, "IMPORT FAILED"},
      {true, Answer::kSpace, QMessageBox::Warning, "IMPORT FAILED"},
      {true, Answer::kEscape, QMessageBox::Warning, "IMPORT FAILED"},
      {true, Answer::kClick, QMessageBox::Warning, "IMPORT FAILED"},
  };
  stepSucceeds = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + ", answer " + std::to_string(static_cast<int>(c.answer)));
    ProgressDialog dialog(Options(c.engineStarts ? app_test::kEngine : app_test::kStartFails));
    runningDialog = &dialog;
    BoxAnswerer answerer(c.answer);
    dialog.show();
    ASSERT_TRUE(WaitUntil([&] { return dialog.IsFinished(); }, 60000));
    EXPECT_TRUE(answerer.Answered());
    EXPECT_TRUE(answerer.ClosedByTheAnswer());
    EXPECT_EQ(answerer.Icon(), c.icon);
    EXPECT_EQ(answerer.Text(), c.text);
    // The run went on to its end once the box was answered.
    EXPECT_FALSE(dialog.RunSucceeded());
    EXPECT_EQ(dialog.OkButton().text(), "Done!");
    EXPECT_NE(dialog.LogText().find("Summary of the run:\r\n"), std::string::npos) << dialog.LogText();
    dialog.OkButton().click();
    EXPECT_FALSE(dialog.isVisible());
    runningDialog = nullptr;
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(DialogTest, LogLineAppendsToTheControlsTextJoiningLinesByCrLf) {
  ProgressDialog dialog(Options());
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
  ProgressDialog dialog(Options());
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
  ProgressDialog dialog(Options());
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
int longRunScrollMaximum = -1;
bool scrollUpDuringRun = false;
bool LongStep(TableRun&) {
  LogLine("Converting accounts...");
  for (int i = 0; i < 80; ++i) {
    LogLine("Record " + std::to_string(i) + " not added error: 2");
    ShowRecordCount(i);
    if (i == 60 && scrollUpDuringRun) {
      // As the user does it: a click into the scroll bar above its handle
      // (which is at the bottom), through the dialog's window.
      const QScrollBar& bar = *runningDialog->Log().verticalScrollBar();
      QTest::mouseClick(runningDialog->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                        bar.mapTo(runningDialog, QPoint(bar.width() / 2, bar.height() / 4)));
    }
  }
  longRunScrolledAt = runningDialog->Log().verticalScrollBar()->value();
  longRunScrollMaximum = runningDialog->Log().verticalScrollBar()->maximum();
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
  steps_ = kLongSteps;
  scrollUpDuringRun = false;
  ProgressDialog dialog(Options());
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
  EXPECT_EQ(file.substr(firstEnd + 1), app_test::WithNewlines(log) + "\n");

  // Now the keys work again.
  dialog.OkButton().setFocus();
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  QCoreApplication::sendEvent(&dialog, &enter);
  EXPECT_FALSE(dialog.isVisible());
}

TEST_F(DialogTest, LogScrolledUpByTheUserStaysWhereItIs) {
  steps_ = kLongSteps;
  scrollUpDuringRun = true;
  ProgressDialog dialog(Options());
  runningDialog = &dialog;
  dialog.show();
  ASSERT_TRUE(WaitUntil([&] { return dialog.IsFinished(); }));
  // The click scrolled the log up while the run went, and the lines that
  // came after it left it there.
  EXPECT_GE(longRunScrolledAt, 0);
  EXPECT_LT(longRunScrolledAt, longRunScrollMaximum);
  EXPECT_EQ(dialog.Log().verticalScrollBar()->value(), longRunScrolledAt);
  scrollUpDuringRun = false;
}

}  // namespace
