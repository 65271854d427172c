#include "app/windows/progress_dialog.h"

#include <commctrl.h>

#include "app/command_line.h"
#include "convert/run_report.h"
#include "platform/windows_ui/clipboard.h"
#include "platform/windows_ui/message_box.h"
#include "resources/dialog_template.h"

namespace {

using platform_windows_ui::DialogRect;
using platform_windows_ui::VerticalResize;

constexpr UINT_PTR kLogSubclassId = 1;

DialogRect RectOf(const dialog102::Item& item) { return {item.x, item.y, item.width, item.height}; }

HICON LoadApplicationIcon(int widthMetric, int heightMetric) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(dialog102::kIconId),
                                       IMAGE_ICON, GetSystemMetrics(widthMetric),
                                       GetSystemMetrics(heightMetric), LR_DEFAULTCOLOR));
}

// What a user can do to the text of an edit control.
bool ChangesTheText(UINT message) {
  switch (message) {
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_DEADCHAR:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_SYSCHAR:
    case WM_IME_CHAR:
    case WM_IME_COMPOSITION:
    case WM_PASTE:
    case WM_CUT:
    case WM_CLEAR:
    case WM_UNDO:
    case EM_UNDO:
    case WM_CONTEXTMENU:
      return true;
    default:
      return false;
  }
}

}  // namespace

ProgressDialog::ProgressDialog(const RunOptions& options)
    : DialogBase(dialog102::kDialogId, dialog102::kClientWidth, dialog102::kClientHeight),
      options_(options) {}

ProgressDialog::~ProgressDialog() {
  Destroy();  // the window goes before its icons
  if (CurrentProgressSink() == this) SetProgressSink(nullptr);
  if (bigIcon_ != nullptr) DestroyIcon(bigIcon_);
  if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
}

void ProgressDialog::OnInitDialog() {
  bigIcon_ = LoadApplicationIcon(SM_CXICON, SM_CYICON);
  smallIcon_ = LoadApplicationIcon(SM_CXSMICON, SM_CYSMICON);
  SendMessageW(Window(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
  SendMessageW(Window(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));

  PlaceControl(dialog102::kLog.id, RectOf(dialog102::kLog), VerticalResize::kGrow);
  PlaceControl(dialog102::kRecordCounter.id, RectOf(dialog102::kRecordCounter),
               VerticalResize::kFollowBottom);
  PlaceControl(dialog102::kCopyButton.id, RectOf(dialog102::kCopyButton), VerticalResize::kFollowBottom);
  PlaceControl(dialog102::kOkButton.id, RectOf(dialog102::kOkButton), VerticalResize::kFollowBottom);
  const HWND log = Item(dialog102::kLog.id);
  // A long run logs far more than an edit control takes by default.
  SendMessageW(log, EM_SETLIMITTEXT, 0, 0);
  SetWindowSubclass(log, &ProgressDialog::LogProcedure, kLogSubclassId, reinterpret_cast<DWORD_PTR>(this));

  SetProgressSink(this);
  SetTimer(kStartTimerId, kStartDelayMs);
  EnableWindow(Item(dialog102::kOkButton.id), FALSE);
  EnableWindow(Item(dialog102::kCopyButton.id), FALSE);
  SetClosable(false);
}

void ProgressDialog::OnTimer(int) {
  KillTimer(kStartTimerId);
  // Posted, so that the run starts from the message loop once the dialog has
  // been shown and painted.
  PostMessageW(Window(), kStartConversionMessage, 0, 0);
}

bool ProgressDialog::OnMessage(UINT message, WPARAM, LPARAM, INT_PTR& result) {
  switch (message) {
    case kStartConversionMessage:
      OnStartConversion();
      result = 0;
      return true;
    case WM_QUERYDRAGICON:
      result = reinterpret_cast<INT_PTR>(bigIcon_);
      return true;
    case WM_DESTROY:
      if (CurrentProgressSink() == this) SetProgressSink(nullptr);
      return false;
    default:
      return false;
  }
}

void ProgressDialog::OnCommand(int id, int notification) {
  // A disabled button takes no click, also not one sent to it (BM_CLICK).
  if (id == dialog102::kCopyButton.id && notification == BN_CLICKED && IsWindowEnabled(Item(id))) {
    OnCopyToClipboard();
  }
}

void ProgressDialog::OnStartConversion() {
  if (started_) return;  // the run happens once
  started_ = true;
  running_ = true;
  succeeded_ = RunConversionWithLog(options_, ProgramAndVersion());
  // Input of the run's time is dropped, also what is still waiting now that
  // it ends: a key pressed meanwhile must not act on the finished dialog
  // (Enter or Escape would close it and the log with it), and a key typed
  // into the log must not change it under the run's hands.
  DropPendingInput();
  DispatchPending(true, dialog102::kLog.id);
  running_ = false;
  const HWND ok = Item(dialog102::kOkButton.id);
  EnableWindow(Item(dialog102::kCopyButton.id), TRUE);
  EnableWindow(ok, TRUE);
  SetItemText(dialog102::kOkButton.id, "Done!");
  SetClosable(true);
  finished_ = true;
  // Enter now closes the dialog.
  SendMessageW(Window(), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(ok), TRUE);
}

std::string ProgressDialog::LogText() const { return ItemText(dialog102::kLog.id); }

bool ProgressDialog::LogShowsItsEnd() const {
  const HWND log = Item(dialog102::kLog.id);
  const int length = GetWindowTextLengthW(log);
  if (length == 0) return true;
  // Where the last character is drawn: below the client area while the user
  // looks further up.
  const LRESULT at = SendMessageW(log, EM_POSFROMCHAR, static_cast<WPARAM>(length - 1), 0);
  if (at == -1) return true;
  RECT client{};
  GetClientRect(log, &client);
  return static_cast<short>(HIWORD(at)) < client.bottom;
}

void ProgressDialog::AppendLogLine(std::string_view line) {
  const HWND log = Item(dialog102::kLog.id);
  if (log == nullptr) return;
  // The log follows its last line unless the user has scrolled up.
  const bool follow = LogShowsItsEnd();
  const LRESULT firstVisible = SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0);
  DWORD selectionStart = 0;
  DWORD selectionEnd = 0;
  SendMessageW(log, EM_GETSEL, reinterpret_cast<WPARAM>(&selectionStart),
               reinterpret_cast<LPARAM>(&selectionEnd));

  // The same text as the control's own followed by "\r\n" and the line
  // (nothing in front of the first), appended at the end rather than set
  // whole: a long run logs many thousand lines.
  const int length = GetWindowTextLengthW(log);
  std::wstring added = length > 0 ? L"\r\n" : L"";
  added += platform_windows_ui::ToWindowText(line);
  if (follow) {
    SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
    SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(added.c_str()));
    SendMessageW(log, EM_SCROLLCARET, 0, 0);
    UpdateWindow(log);
    return;
  }
  // Appending moves the view to the new end: put it back where the user
  // scrolled it, without showing the move.
  SendMessageW(log, WM_SETREDRAW, FALSE, 0);
  SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
  SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(added.c_str()));
  SendMessageW(log, EM_SETSEL, selectionStart, static_cast<LPARAM>(selectionEnd));
  const LRESULT nowVisible = SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0);
  SendMessageW(log, EM_LINESCROLL, 0, static_cast<LPARAM>(firstVisible - nowVisible));
  SendMessageW(log, WM_SETREDRAW, TRUE, 0);
  RedrawWindow(log, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
}

void ProgressDialog::ShowCount(std::int32_t record, double) {
  const HWND counter = Item(dialog102::kRecordCounter.id);
  SetItemText(dialog102::kRecordCounter.id, std::to_string(record));
  InvalidateRect(counter, nullptr, TRUE);
  UpdateWindow(counter);
  // One pass over the waiting messages so that the dialog repaints and can
  // be moved and the log scrolled; other input is dropped while the run goes.
  DispatchPending(true, dialog102::kLog.id);
}

void ProgressDialog::ShowErrorBox(std::string_view caption, std::string_view text) {
  platform_windows_ui::ShowErrorMessageBox(Window(), caption, text);
}

void ProgressDialog::ShowMessageBox(std::string_view text) {
  platform_windows_ui::ShowWarningMessageBox(Window(), text);
}

void ProgressDialog::OnCopyToClipboard() { platform_windows_ui::SetClipboardText(Window(), LogText()); }

LRESULT CALLBACK ProgressDialog::LogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                              UINT_PTR id, DWORD_PTR data) {
  const auto* dialog = reinterpret_cast<const ProgressDialog*>(data);
  if (message == WM_NCDESTROY) {
    RemoveWindowSubclass(window, &ProgressDialog::LogProcedure, id);
  } else if (dialog->running_ && ChangesTheText(message)) {
    // Also where a window move or a scroll bar drag runs a message loop of
    // its own during the run.
    return 0;
  }
  return DefSubclassProc(window, message, wParam, lParam);
}
