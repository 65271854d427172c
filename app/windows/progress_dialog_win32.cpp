/*
 * Runs a conversion from inside a modal dialog and shows its log and record count there. Run opens
 * the dialog, Procedure ties the window to the object, and a timer followed by a posted message
 * leads to OnStartConversion, which does not return until the conversion has. Meanwhile the
 * dialog's own message loop stands still, so ShowCount takes messages off the queue itself. The
 * flags running_ and finished_ keep the run from starting twice and hold back closing and copying
 * until it is over.
 */
#include "app/windows/progress_dialog_win32.h"

#include <commctrl.h>

#include <cstring>

#include "app/command_line.h"
#include "convert/run_report.h"
#include "resources/dialog_template.h"

namespace {

// The log's lines are UTF-8 (folder names); the controls take UTF-16.
std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  UINT page = CP_UTF8;
  // Strict decoding makes invalid UTF-8 fail here instead of yielding replacement characters. A
  // lone byte 0xFC, for example, gives n = 0, and the text is then read in the system's code page.
  int n =
      MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) {
    page = CP_ACP;
    n = MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  }
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  return wide;
}

bool IsInput(UINT message) {
  return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
         (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
         (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK);
}

// Removes the keyboard and mouse input that is queued for this thread.
void DropQueuedInput() {
  MSG message;
  while (PeekMessageW(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
  }
  while (PeekMessageW(&message, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
  }
}

}  // namespace

bool Win32ProgressDialog::Run(HINSTANCE instance) {
  INITCOMMONCONTROLSEX controls{sizeof controls, 0xFF};
  InitCommonControlsEx(&controls);
  // Loaded before the dialog exists, because OnInitDialog runs inside DialogBoxParamW and uses it.
  icon_ = LoadIconW(instance, MAKEINTRESOURCEW(dialog102::kIconId));
  DialogBoxParamW(instance, MAKEINTRESOURCEW(dialog102::kDialogId), nullptr, &Procedure,
                  reinterpret_cast<LPARAM>(this));
  if (CurrentProgressSink() == this) SetProgressSink(nullptr);
  return succeeded_;
}

INT_PTR CALLBACK Win32ProgressDialog::Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_INITDIALOG) {
    auto* self = reinterpret_cast<Win32ProgressDialog*>(l);
    SetWindowLongPtrW(window, DWLP_USER, l);
    // Must be set before OnInitDialog, since Item finds the controls through window_.
    self->window_ = window;
    self->OnInitDialog();
    return TRUE;
  }
  auto* self = reinterpret_cast<Win32ProgressDialog*>(GetWindowLongPtrW(window, DWLP_USER));
  // Messages such as WM_SETFONT arrive before WM_INITDIALOG, while no pointer is stored; FALSE
  // leaves them to the default handling.
  return self != nullptr ? self->Handle(message, w, l) : FALSE;
}

void Win32ProgressDialog::OnInitDialog() {
  if (icon_ != nullptr) {
    SendMessageW(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageW(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));
  }
  SetProgressSink(this);
  // WM_INITDIALOG comes before the dialog is displayed, so a run started right here would block
  // its appearance.
  SetTimer(window_, kStartTimerId, kStartDelayMs, nullptr);
  EnableWindow(Item(IDOK), FALSE);
  EnableWindow(Item(dialog102::kCopyButton.id), FALSE);
  // A long run logs many thousand lines: no limit of the edit control's.
  SendMessageW(Item(dialog102::kLog.id), EM_SETLIMITTEXT, 0, 0);
}

INT_PTR Win32ProgressDialog::Handle(UINT message, WPARAM w, LPARAM l) {
  (void)l;
  switch (message) {
    case WM_TIMER:
      // A timer repeats until it is killed; one tick is enough.
      KillTimer(window_, kStartTimerId);
      PostMessageW(window_, kStartConversion, 0, 0);
      return TRUE;
    case kStartConversion:
      // ShowCount dispatches messages during the run, so this handler can be entered again from
      // within OnStartConversion.
      if (!running_ && !finished_) OnStartConversion();
      return TRUE;
    case WM_QUERYDRAGICON:
      return reinterpret_cast<INT_PTR>(icon_);
    case WM_CLOSE:
      if (finished_) EndDialog(window_, IDOK);
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(w)) {
        case IDOK:
        case IDCANCEL:
          // Neither Enter nor Escape ends the dialog before the run is over.
          if (finished_) EndDialog(window_, IDOK);
          return TRUE;
        default:
          if (LOWORD(w) == dialog102::kCopyButton.id && HIWORD(w) == BN_CLICKED) {
            if (finished_) OnCopyToClipboard();
            return TRUE;
          }
          return FALSE;
      }
    default:
      return FALSE;
  }
}

void Win32ProgressDialog::OnStartConversion() {
  running_ = true;
  succeeded_ = RunConversionWithLog(engine_, ProgramAndVersion());
  // Input of the run's time is dropped, also what is still queued: a key
  // pressed meanwhile must not act on the finished dialog.
  DropQueuedInput();
  running_ = false;
  finished_ = true;
  EnableWindow(Item(dialog102::kCopyButton.id), TRUE);
  EnableWindow(Item(IDOK), TRUE);
  SetWindowTextW(Item(IDOK), L"Done!");
}

void Win32ProgressDialog::AppendLogLine(std::string_view line) {
  const HWND log = Item(dialog102::kLog.id);
  // The log follows its last line unless the user has scrolled up.
  SCROLLINFO bar{sizeof bar, SIF_ALL, 0, 0, 0, 0, 0};
  const bool haveBar = GetScrollInfo(log, SB_VERT, &bar) != 0;
  // With nMax 99 and nPage 20, position 80 gives 100 > 99 and counts as the end, while 79 does
  // not. Without a scroll bar the log counts as being at its end. This is read before the
  // insertion, which changes the range.
  const bool atEnd = !haveBar || bar.nPos + static_cast<int>(bar.nPage) > bar.nMax;
  const LRESULT firstVisible = SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0);
  const int length = GetWindowTextLengthW(log);
  // The break goes in front of the new line, so the log does not end with an empty one.
  std::wstring text = length > 0 ? L"\r\n" : L"";
  text += Wide(line);
  // Appended at the end, without replacing the whole text each time.
  SendMessageW(log, WM_SETREDRAW, FALSE, 0);
  // Equal start and end select nothing and put the caret at the end, so EM_REPLACESEL inserts
  // there.
  SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
  SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
  if (atEnd) {
    SendMessageW(log, WM_VSCROLL, SB_BOTTOM, 0);
  } else {
    const LRESULT now = SendMessageW(log, EM_GETFIRSTVISIBLELINE, 0, 0);
    SendMessageW(log, EM_LINESCROLL, 0, firstVisible - now);
  }
  SendMessageW(log, WM_SETREDRAW, TRUE, 0);
  InvalidateRect(log, nullptr, TRUE);
  // Paints at once, as the dialog's loop cannot do it during the run.
  UpdateWindow(log);
}

void Win32ProgressDialog::ShowCount(std::int32_t record) {
  const HWND counter = Item(dialog102::kRecordCounter.id);
  SetWindowTextW(counter, std::to_wstring(record).c_str());
  InvalidateRect(counter, nullptr, TRUE);
  UpdateWindow(counter);
  // One message of the dialog's own, without waiting; input is dropped
  // while the run goes, but scrolling the log stays possible.
  MSG message;
  if (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    const bool onLogBar = message.hwnd == Item(dialog102::kLog.id) &&
                          (message.message == WM_MOUSEWHEEL || message.message == WM_NCLBUTTONDOWN ||
                           message.message == WM_NCLBUTTONUP || message.message == WM_NCMOUSEMOVE);
    if (message.message == WM_QUIT) {
      // Removing WM_QUIT would hide it from the dialog's own loop, so it is posted again with its
      // exit code.
      PostQuitMessage(static_cast<int>(message.wParam));
    } else if (!IsInput(message.message) || onLogBar) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

void Win32ProgressDialog::ShowErrorBox(std::string_view caption, std::string_view text) {
  MessageBoxW(window_, Wide(text).c_str(), Wide(caption).c_str(), MB_OK | MB_ICONERROR);
}

void Win32ProgressDialog::ShowMessageBox(std::string_view text) {
  MessageBoxW(window_, Wide(text).c_str(), L"db2convert", MB_OK | MB_ICONWARNING);
}

void Win32ProgressDialog::OnCopyToClipboard() {
  const HWND log = Item(dialog102::kLog.id);
  const int length = GetWindowTextLengthW(log);
  std::wstring wide(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(log, wide.data(), length + 1);
  wide.resize(static_cast<std::size_t>(length));
  // Plain text of the system's code page (CF_TEXT), lines joined by CRLF as
  // the control keeps them.
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  if (!OpenClipboard(window_)) return;
  EmptyClipboard();
  // The extra zeroed byte is the terminator CF_TEXT needs: 2 bytes of text take a block of 3.
  const HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(bytes) + 1);
  if (block != nullptr) {
    if (auto* target = static_cast<char*>(GlobalLock(block)); target != nullptr) {
      if (bytes > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), length, target, bytes, nullptr, nullptr);
      GlobalUnlock(block);
      // On success the system owns the block, so it is freed only when the call fails.
      if (SetClipboardData(CF_TEXT, block) == nullptr) GlobalFree(block);
    } else {
      GlobalFree(block);
    }
  }
  CloseClipboard();
}
