// The Windows progress dialog in this process: real windows on the display
// Wine shows them on, the real message boxes (answered from a watching
// thread, by a key) and the real clipboard.
#include "app/windows/progress_dialog.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/dialog_test_runs.h"
#include "app/windows/dialog_test_support.h"
#include "convert/run_report.h"
#include "resources/dialog_template.h"

namespace {

using dialog_test::PumpUntil;

// What the run saw of the dialog while it was running.
struct Observed {
  ULONGLONG startedAfterMs = 0;
  bool visible = false;
  bool okEnabled = true;
  bool copyEnabled = true;
  bool closable = true;
  std::string okText;
  int runs = 0;
};

ProgressDialog* runningDialog = nullptr;
ULONGLONG createdAt = 0;
Observed observed;
bool stepSucceeds = true;

HWND Control(const dialog102::Item& item) { return runningDialog->Item(item.id); }

bool ObservingStep(TableRun&) {
  ++observed.runs;
  observed.startedAfterMs = GetTickCount64() - createdAt;
  observed.visible = IsWindowVisible(runningDialog->Window()) != 0;
  observed.okEnabled = IsWindowEnabled(Control(dialog102::kOkButton)) != 0;
  observed.copyEnabled = IsWindowEnabled(Control(dialog102::kCopyButton)) != 0;
  // Every way of closing it is refused while it runs.
  SendMessageW(runningDialog->Window(), WM_CLOSE, 0, 0);
  SendMessageW(runningDialog->Window(), WM_COMMAND, IDCANCEL, 0);
  SendMessageW(runningDialog->Window(), WM_SYSCOMMAND, SC_CLOSE, 0);
  observed.closable = runningDialog->IsClosable() || runningDialog->Result() != 0;
  observed.okText = runningDialog->ItemText(dialog102::kOkButton.id);
  LogLine("Converting accounts...");
  for (std::int32_t n = 0; n < 120; ++n) ShowRecordCount(n);
  LogLine("DONE converting accounts...");
  return stepSucceeds;
}

const std::array<TableStep, 1> kObservingSteps = {TableStep{"Account", &ObservingStep}};

std::string Folder(const std::filesystem::path& path) { return dialog_test::Utf8(path.wstring()); }

class WindowsDialogTest : public ::testing::Test {
 protected:
  // The dialog's run: the fixture's steps and jobs.
  RunOptions Options(const EngineCalls& engine = app_test::kEngine) const {
    return app_test::DialogRunOptions(steps_, jobs_, engine);
  }

  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    original_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    observed = Observed{};
    stepSucceeds = true;
  }
  void TearDown() override {
    runningDialog = nullptr;
    std::filesystem::current_path(original_);
  }

  // Creates the dialog (its timer armed) as the running one.
  void Open(ProgressDialog& dialog) {
    runningDialog = &dialog;
    createdAt = GetTickCount64();
    ASSERT_TRUE(dialog.Create());
  }
  // The same, with the start timer stopped at once: the test calls the
  // handlers itself.
  void OpenStopped(ProgressDialog& dialog) {
    Open(dialog);
    dialog.KillTimer(ProgressDialog::kStartTimerId);
  }

  std::span<const TableStep> steps_ = kObservingSteps;
  int jobs_ = 1;
  app_test::TempFolder folder_;
  std::filesystem::path original_;
};

TEST_F(WindowsDialogTest, WaitsAQuarterSecondRunsWithButtonsDisabledThenReadsDone) {
  ProgressDialog dialog(Options());
  Open(dialog);
  const HWND window = dialog.Window();

  EXPECT_EQ(dialog_test::Utf8(dialog_test::TextOf(window)), "VELTRIX v2011 DB2 Conversion");
  EXPECT_EQ(dialog.ItemText(dialog102::kOkButton.id), "OK");
  EXPECT_FALSE(IsWindowEnabled(dialog.Item(dialog102::kOkButton.id)));
  EXPECT_FALSE(IsWindowEnabled(dialog.Item(dialog102::kCopyButton.id)));
  const LONG_PTR style = GetWindowLongPtrW(window, GWL_STYLE);
  EXPECT_FALSE(style & WS_SYSMENU);  // no close box
  EXPECT_TRUE(style & WS_THICKFRAME);
  EXPECT_TRUE(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_APPWINDOW);
  EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_NE(SendMessageW(window, WM_QUERYDRAGICON, 0, 0), 0);
  EXPECT_TRUE(dialog.IsTimerRunning(ProgressDialog::kStartTimerId));
  // Neither closing nor Escape nor Enter ends the waiting dialog.
  SendMessageW(window, WM_CLOSE, 0, 0);
  SendMessageW(window, WM_COMMAND, IDCANCEL, 0);
  SendMessageW(window, WM_COMMAND, IDOK, 0);
  SendMessageW(dialog.Item(dialog102::kOkButton.id), BM_CLICK, 0, 0);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(dialog.Result(), 0);

  ASSERT_TRUE(PumpUntil(window, [&] { return dialog.IsFinished(); }));
  // The run starts from the timer, once the dialog is up: not before the
  // delay (less the system's timer tick) and never while hidden. No upper
  // bound: a loaded machine may start it as late as it likes.
  EXPECT_GE(observed.startedAfterMs, ProgressDialog::kStartDelayMs - 16);
  EXPECT_TRUE(observed.visible);
  EXPECT_FALSE(observed.okEnabled);
  EXPECT_FALSE(observed.copyEnabled);
  EXPECT_FALSE(observed.closable);
  EXPECT_EQ(observed.okText, "OK");
  EXPECT_FALSE(dialog.IsTimerRunning(ProgressDialog::kStartTimerId));

  EXPECT_EQ(dialog.ItemText(dialog102::kOkButton.id), "Done!");
  EXPECT_TRUE(IsWindowEnabled(dialog.Item(dialog102::kOkButton.id)));
  EXPECT_TRUE(IsWindowEnabled(dialog.Item(dialog102::kCopyButton.id)));
  EXPECT_EQ(GetFocus(), dialog.Item(dialog102::kOkButton.id));
  EXPECT_TRUE(dialog.RunSucceeded());
  EXPECT_EQ(dialog.ItemText(dialog102::kRecordCounter.id), "100");
  // The run's lines, then its summary.
  const std::string folder = Folder(folder_.path());
  const std::string log = dialog.LogText();
  EXPECT_TRUE(log.starts_with("\r\nCurrent data path:")) << log;
  EXPECT_NE(log.find("\r\nConverting accounts...\r\nDONE converting accounts...\r\n\r\nSummary of the run:"
                     "\r\nFolders converted: 1 of 1\r\n  converted: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\r\nLog file: "), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("DB2CONV.LOG")) << log;

  // The run happens once, also when its message comes again.
  SendMessageW(window, ProgressDialog::kStartConversionMessage, 0, 0);
  EXPECT_EQ(observed.runs, 1);
  SendMessageW(dialog.Item(dialog102::kOkButton.id), BM_CLICK, 0, 0);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(dialog.Result(), IDOK);
}

TEST_F(WindowsDialogTest, TablesSideBySideShowTheirLinesInTableOrder) {
  steps_ = app_test::kLoggingSteps;
  jobs_ = 4;
  ProgressDialog dialog(Options());
  Open(dialog);
  const bool finished = PumpUntil(dialog.Window(), [&] { return dialog.IsFinished(); });
  ASSERT_TRUE(finished);
  EXPECT_TRUE(dialog.RunSucceeded());
  EXPECT_EQ(dialog.ItemText(dialog102::kRecordCounter.id), "100");
  const std::string log = dialog.LogText();
  EXPECT_NE(log.find("\r\nConverting accounts...\r\nDONE converting accounts..."
                     "\r\nConverting bills...\r\nDONE converting bills...\r\n\r\nSummary of the run:"),
            std::string::npos)
      << log;
}

TEST_F(WindowsDialogTest, CopyPutsExactlyTheLogTextOnTheClipboardAsPlainText) {
  ProgressDialog dialog(Options());
  OpenStopped(dialog);
  const HWND copy = dialog.Item(dialog102::kCopyButton.id);
  dialog_test::ClearClipboard();
  SendMessageW(copy, BM_CLICK, 0, 0);  // disabled: nothing happens
  EXPECT_FALSE(dialog_test::ReadClipboard().hasText);

  dialog.OnStartConversion();
  // A folder name outside ASCII: the plain text has it in the system's code
  // page, the Unicode text as it is.
  LogLine("Folder Zoë");
  const std::string expected = dialog.LogText();
  EXPECT_TRUE(expected.starts_with("\r\nCurrent data path:"));
  for (int i = 0; i < 2; ++i) {
    dialog_test::ClearClipboard();
    SendMessageW(copy, BM_CLICK, 0, 0);
    const dialog_test::ClipboardContent content = dialog_test::ReadClipboard();
    ASSERT_TRUE(content.hasText);
    EXPECT_EQ(dialog_test::Utf8(content.unicode), expected);
    std::string ansi = expected;
    ansi.replace(ansi.find("\xC3\xAB"), 2, "\xEB");  // "ë" in Windows-1252
    EXPECT_EQ(content.text, ansi);
  }
}

TEST_F(WindowsDialogTest, CopyOfAnEmptyLogPutsAnEmptyText) {
  ProgressDialog dialog(Options(app_test::kRegistryFails));
  OpenStopped(dialog);
  dialog.OnStartConversion();
  EXPECT_FALSE(dialog.RunSucceeded());
  SetWindowTextW(dialog.Item(dialog102::kLog.id), L"");  // the run's summary
  dialog_test::ClearClipboard();
  SendMessageW(dialog.Item(dialog102::kCopyButton.id), BM_CLICK, 0, 0);
  const dialog_test::ClipboardContent content = dialog_test::ReadClipboard();
  EXPECT_TRUE(content.hasText);
  EXPECT_EQ(content.text, "");
  EXPECT_GE(content.textBlockBytes, 1u);
  EXPECT_EQ(dialog.ItemText(dialog102::kOkButton.id), "Done!");
}

// Answers the boxes the dialog shows from a thread of its own, by Enter,
// noting what each showed.
class BoxAnswerer {
 public:
  explicit BoxAnswerer(HWND owner)
      : thread_([this, owner] {
          while (!stop_) {
            const HWND box = dialog_test::FindBoxOwnedBy(owner);
            if (box == nullptr) {
              Sleep(5);
              continue;
            }
            boxes_.push_back(dialog_test::ReadBox(box));
            dialog_test::PressEnter(box);
            dialog_test::WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); });
          }
        }) {}
  ~BoxAnswerer() { Stop(); }
  // The boxes seen, once the thread is stopped.
  const std::vector<dialog_test::Box>& Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return boxes_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<dialog_test::Box> boxes_;
  std::thread thread_;
};

TEST_F(WindowsDialogTest, RunFailuresShowTheirMessageBoxesWhichTakeTheirAnswer) {
  {
    ProgressDialog dialog(Options(app_test::kStartFails));
    OpenStopped(dialog);
    BoxAnswerer answerer(dialog.Window());
    dialog.OnStartConversion();  // returns once the box was answered
    const std::vector<dialog_test::Box>& boxes = answerer.Stop();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "ISAM Error");
    EXPECT_EQ(boxes[0].text, "ISAM initialization error: 46");
    EXPECT_EQ(boxes[0].icon, LoadIconW(nullptr, IDI_ERROR));
    EXPECT_TRUE(IsWindowEnabled(dialog.Item(dialog102::kOkButton.id)));
  }
  stepSucceeds = false;
  ProgressDialog dialog(Options());
  OpenStopped(dialog);
  BoxAnswerer answerer(dialog.Window());
  dialog.OnStartConversion();
  const std::vector<dialog_test::Box>& boxes = answerer.Stop();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "db2convert");
  EXPECT_EQ(boxes[0].text, "IMPORT FAILED");
  EXPECT_EQ(boxes[0].icon, LoadIconW(nullptr, IDI_WARNING));
  EXPECT_EQ(dialog.ItemText(dialog102::kOkButton.id), "Done!");
  EXPECT_FALSE(dialog.RunSucceeded());
}

TEST_F(WindowsDialogTest, LogLineAppendsToTheControlsTextJoiningLinesByCrLf) {
  ProgressDialog dialog(Options());
  OpenStopped(dialog);
  const HWND log = dialog.Item(dialog102::kLog.id);

  LogLine("first");
  EXPECT_EQ(dialog.LogText(), "first");
  LogLine("\r\n");
  LogLine("second");
  EXPECT_EQ(dialog.LogText(), "first\r\n\r\n\r\nsecond");
  // Shown as separate lines: first, two empty lines, second.
  EXPECT_EQ(SendMessageW(log, EM_GETLINECOUNT, 0, 0), 4);

  // What the control holds is what the next line is appended to.
  SetWindowTextW(log, L"typed");
  LogLine("next");
  EXPECT_EQ(dialog.LogText(), "typed\r\nnext");
  // UTF-8 lines show as their letters.
  LogLine("Z\xC3\xBCrich.FAC");
  EXPECT_TRUE(dialog_test::LongTextOf(log).ends_with(L"\r\nZ\u00FCrich.FAC"));
}

// Counts the messages posted to it.
class DeliveryCounter {
 public:
  DeliveryCounter() {
    WNDCLASSW kind{};
    kind.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_APP) ++*reinterpret_cast<int*>(GetWindowLongPtrW(window, GWLP_USERDATA));
      return DefWindowProcW(window, message, wParam, lParam);
    };
    kind.hInstance = GetModuleHandleW(nullptr);
    kind.lpszClassName = L"DeliveryCounter";
    RegisterClassW(&kind);
    window_ =
        CreateWindowW(L"DeliveryCounter", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, kind.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&delivered_));
  }
  ~DeliveryCounter() { DestroyWindow(window_); }
  void Post() { PostMessageW(window_, WM_APP, 0, 0); }
  int Delivered() const { return delivered_; }

 private:
  HWND window_ = nullptr;
  int delivered_ = 0;
};

TEST_F(WindowsDialogTest, ShowRecordCountUpdatesAndPumpsOnlyAtMultiplesOfFifty) {
  ProgressDialog dialog(Options());
  OpenStopped(dialog);
  DeliveryCounter counter;
  counter.Post();

  for (std::int32_t n = 1; n < 50; ++n) ShowRecordCount(n);
  EXPECT_EQ(dialog.ItemText(dialog102::kRecordCounter.id), "");
  EXPECT_EQ(counter.Delivered(), 0);

  for (std::int32_t n : {0, 50, 100}) {
    ShowRecordCount(n);
    EXPECT_EQ(dialog.ItemText(dialog102::kRecordCounter.id), std::to_string(n));
  }
  EXPECT_EQ(counter.Delivered(), 1);
  const LONG_PTR style = GetWindowLongPtrW(dialog.Item(dialog102::kRecordCounter.id), GWL_STYLE);
  EXPECT_TRUE(style & ES_READONLY);
  EXPECT_TRUE(style & ES_CENTER);
}

RECT InClient(HWND dialog, HWND control) {
  RECT r{};
  GetWindowRect(control, &r);
  MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

TEST_F(WindowsDialogTest, ControlsSitAtTheTemplatePositionsInTabOrderAndFollowAResize) {
  ProgressDialog dialog(Options());
  OpenStopped(dialog);
  const HWND window = dialog.Window();
  const auto pixels = [&](const dialog102::Item& i) {
    return dialog.ToPixels({i.x, i.y, i.width, i.height});
  };
  const auto at = [&](const dialog102::Item& i) { return InClient(window, dialog.Item(i.id)); };
  const auto same = [](const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
  };
  RECT client{};
  GetClientRect(window, &client);
  const RECT whole = dialog.ToPixels({0, 0, dialog102::kClientWidth, dialog102::kClientHeight});
  EXPECT_EQ(client.right, whole.right);
  EXPECT_EQ(client.bottom, whole.bottom);
  for (const dialog102::Item* item :
       {&dialog102::kOkButton, &dialog102::kRecordCounter, &dialog102::kLog, &dialog102::kCopyButton}) {
    EXPECT_TRUE(same(at(*item), pixels(*item))) << "control " << item->id;
    if (item->text[0] != '\0') {
      EXPECT_EQ(dialog.ItemText(item->id), item->text);
    }
  }
  // The template's order is the tab order: OK, counter, log, copy.
  std::vector<int> order;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    order.push_back(GetDlgCtrlID(child));
  }
  EXPECT_EQ(order, (std::vector<int>{1, 1002, 1003, 1004}));
  const LONG_PTR logStyle = GetWindowLongPtrW(dialog.Item(dialog102::kLog.id), GWL_STYLE);
  EXPECT_EQ(logStyle & (ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | ES_READONLY),
            ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL);
  EXPECT_TRUE(GetWindowLongPtrW(dialog.Item(dialog102::kOkButton.id), GWL_STYLE) & BS_DEFPUSHBUTTON);

  RECT frame{};
  GetWindowRect(window, &frame);
  SetWindowPos(window, nullptr, 0, 0, Width(frame) + Width(client), Height(frame) + 100,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const RECT log = at(dialog102::kLog);
  const RECT ok = at(dialog102::kOkButton);
  EXPECT_EQ(Height(log), Height(pixels(dialog102::kLog)) + 100);
  EXPECT_EQ(ok.top, pixels(dialog102::kOkButton).top + 100);
  EXPECT_EQ(Height(ok), Height(pixels(dialog102::kOkButton)));
  EXPECT_NEAR(Width(ok), 2 * Width(pixels(dialog102::kOkButton)), 2);
  // Not smaller than half the template.
  SetWindowPos(window, nullptr, 0, 0, 10, 10, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  GetClientRect(window, &client);
  EXPECT_GE(client.right, whole.right / 2 - 1);
  EXPECT_GE(client.bottom, whole.bottom / 2 - 1);
}

// A long run: many lines, the log scrolled up by the wheel partway (when
// asked), and keys pressed while it goes that are still waiting when it
// ends (Enter and Escape to the dialog, a letter and Enter to the log that
// has the focus, Alt+F4).
bool scrollUpDuringRun = false;
LRESULT firstVisibleBeforeKeys = -1;
int topAfterScroll = 0;
int topBeforeKeys = 0;

// Where the log draws its first character, in its client area: 0 when it
// shows its start, negative as far as it is scrolled down.
int TopOfText(HWND log) { return static_cast<short>(HIWORD(SendMessageW(log, EM_POSFROMCHAR, 0, 0))); }

// True when the log's last character is in view.
bool ShowsTheEnd(HWND log) {
  const int length = GetWindowTextLengthW(log);
  RECT client{};
  GetClientRect(log, &client);
  return static_cast<short>(HIWORD(SendMessageW(log, EM_POSFROMCHAR, static_cast<WPARAM>(length - 1), 0))) <
         client.bottom;
}
bool LongStep(TableRun&) {
  const HWND log = Control(dialog102::kLog);
  LogLine("Converting accounts...");
  for (int i = 0; i < 200; ++i) {
    LogLine("Record " + std::to_string(i) + " not added error: 2");
    ShowRecordCount(i);
    if (i == 100 && scrollUpDuringRun) {
      // As the user would: the wheel turned up over the log.
      RECT area{};
      GetWindowRect(log, &area);
      SendMessageW(log, WM_MOUSEWHEEL, MAKEWPARAM(0, 10 * WHEEL_DELTA),
                   MAKELPARAM((area.left + area.right) / 2, (area.top + area.bottom) / 2));
    }
    if (i == 101) topAfterScroll = TopOfText(log);
  }
  firstVisibleBeforeKeys = SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0);
  topBeforeKeys = TopOfText(log);
  SetFocus(log);
  for (const HWND target : {runningDialog->Window(), log}) {
    for (const WPARAM key : {WPARAM{VK_RETURN}, WPARAM{VK_ESCAPE}, WPARAM{'A'}}) {
      PostMessageW(target, WM_KEYDOWN, key, 1);
      if (key == 'A') PostMessageW(target, WM_CHAR, 'a', 1);
      PostMessageW(target, WM_KEYUP, key, static_cast<LPARAM>(0xC0000001));
    }
    PostMessageW(target, WM_SYSKEYDOWN, VK_F4, 0x20000001);  // Alt+F4
  }
  LogLine("DONE converting accounts...");
  return true;
}

const std::array<TableStep, 1> kLongSteps = {TableStep{"Account", &LongStep}};

TEST_F(WindowsDialogTest, LogFollowsTheRunAndKeysPressedDuringTheRunAreDropped) {
  steps_ = kLongSteps;
  scrollUpDuringRun = false;
  ProgressDialog dialog(Options());
  Open(dialog);
  const HWND window = dialog.Window();
  ASSERT_TRUE(PumpUntil(window, [&] { return dialog.IsFinished(); }));
  const std::string log = dialog.LogText();
  // Whatever was waiting is delivered by now (a message posted after the
  // keys arrives after them); none of it acted.
  DeliveryCounter counter;
  counter.Post();
  ASSERT_TRUE(PumpUntil(window, [&] { return counter.Delivered() == 1; }));
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_EQ(dialog.Result(), 0);
  EXPECT_EQ(dialog.LogText(), log);
  EXPECT_EQ(log.find("\na"), std::string::npos);

  // The log shows its last line: at the end of the run and while it went.
  const HWND logControl = dialog.Item(dialog102::kLog.id);
  SCROLLINFO bar{};
  bar.cbSize = sizeof bar;
  bar.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(logControl, SB_VERT, &bar));
  EXPECT_GT(bar.nMax, static_cast<int>(bar.nPage));
  EXPECT_GT(bar.nPos + static_cast<int>(bar.nPage), bar.nMax);
  EXPECT_TRUE(ShowsTheEnd(logControl));
  EXPECT_GT(firstVisibleBeforeKeys, 0);
  EXPECT_TRUE(log.ends_with("DB2CONV.LOG")) << log;

  // The log file holds the same lines after its first (date, time, version).
  const std::string file = app_test::ReadFile(folder_.path() / kRunLogName);
  const std::size_t firstEnd = file.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_NE(file.substr(0, firstEnd).find(" db2convert "), std::string::npos) << file;
  EXPECT_EQ(file.substr(firstEnd + 1), app_test::WithNewlines(log) + "\n");

  // Now the keys work again: Enter on the focused button reads as OK.
  dialog_test::PressEnter(GetFocus());
  ASSERT_TRUE(PumpUntil(window, [&] { return dialog.Result() != 0; }));
  EXPECT_EQ(dialog.Result(), IDOK);
  EXPECT_FALSE(IsWindowVisible(window));
}

TEST_F(WindowsDialogTest, LogScrolledUpByTheUserStaysWhereItIs) {
  steps_ = kLongSteps;
  scrollUpDuringRun = true;
  topAfterScroll = 0;
  ProgressDialog dialog(Options());
  Open(dialog);
  ASSERT_TRUE(PumpUntil(dialog.Window(), [&] { return dialog.IsFinished(); }));
  scrollUpDuringRun = false;
  const HWND log = dialog.Item(dialog102::kLog.id);
  // The wheel took the log up from its end, but not to its start ...
  EXPECT_LT(topAfterScroll, 0);
  EXPECT_FALSE(ShowsTheEnd(log));
  // ... and there it stayed while a hundred lines and the summary came.
  EXPECT_EQ(topBeforeKeys, topAfterScroll);
  EXPECT_EQ(TopOfText(log), topAfterScroll);
}

}  // namespace
