/*
 * Connects a dialog window of the system with a C++ object and turns its messages into virtual
 * calls. RunModal and Create pass the object along as the creation parameter; Procedure stores it
 * in the window at WM_INITDIALOG and hands each later message to Handle. window_ is the shared
 * state: it is set there, cleared at WM_NCDESTROY, and tested by End, LayOut and Destroy. Placed
 * controls and running timers are kept in lists that LayOut and the WM_TIMER case consult.
 */
#include "platform/windows_ui/dialog_base.h"

#include <windowsx.h>

#include <algorithm>
#include <cmath>

#include "platform/windows/paths.h"

namespace platform_windows_ui {

namespace {

// At most this many messages per pass, so that a window that keeps asking
// to be painted cannot hold the caller.
constexpr int kMaxMessagesPerPass = 1000;

bool IsKeyboard(UINT m) { return m >= WM_KEYFIRST && m <= WM_KEYLAST; }
bool IsClientMouse(UINT m) { return m >= WM_MOUSEFIRST && m <= WM_MOUSELAST; }
bool IsFrameMouse(UINT m) {
  // Two ranges, because the messages of the extra mouse buttons do not directly follow the others.
  return (m >= WM_NCMOUSEMOVE && m <= WM_NCMBUTTONDBLCLK) ||
         (m >= WM_NCXBUTTONDOWN && m <= WM_NCXBUTTONDBLCLK);
}
// Touch, pen and pointer input (WM_TOUCH up to the last WM_POINTER message).
bool IsTouch(UINT m) { return m >= 0x0240 && m <= 0x0257; }
bool IsInput(UINT m) {
  return IsKeyboard(m) || IsClientMouse(m) || IsFrameMouse(m) || IsTouch(m) || m == WM_INPUT;
}

void DropRange(UINT first, UINT last) {
  MSG message;
  for (int i = 0; i < kMaxMessagesPerPass && PeekMessageW(&message, nullptr, first, last, PM_REMOVE); ++i) {
  }
}

}  // namespace

DialogBase::DialogBase(int templateId, int clientWidthUnits, int clientHeightUnits)
    : templateId_(templateId), templateClient_{0, 0, clientWidthUnits, clientHeightUnits} {}

// The derived part is already gone here, so messages sent during this destruction reach only the
// base OnMessage.
DialogBase::~DialogBase() { Destroy(); }

// A modal window is left to DialogBoxParamW, which destroys it itself. DestroyWindow leads to
// WM_NCDESTROY, where Procedure clears window_, so a second call does nothing.
void DialogBase::Destroy() {
  if (window_ != nullptr && !modal_) DestroyWindow(window_);
}

INT_PTR DialogBase::RunModal() {
  // Set before the window exists, because OnInitDialog may already call End, which chooses by this
  // flag.
  modal_ = true;
  result_ = 0;
  const INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId_), nullptr,
                                         &DialogBase::Procedure, reinterpret_cast<LPARAM>(this));
  window_ = nullptr;
  return result;
}

bool DialogBase::Create() {
  modal_ = false;
  result_ = 0;
  return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(templateId_), nullptr,
                            &DialogBase::Procedure, reinterpret_cast<LPARAM>(this)) != nullptr;
}

void DialogBase::End(INT_PTR result) {
  // Stored even without a window. Closing by Enter or Escape gives IDOK (1) or IDCANCEL (2), so a
  // caller pumping messages for a Create dialog can tell a closed one from an open one, which has
  // 0.
  result_ = result;
  if (window_ == nullptr) return;
  if (modal_) {
    EndDialog(window_, result);
  } else {
    // Only hidden: the window and its control texts stay readable until Destroy.
    ShowWindow(window_, SW_HIDE);
  }
}

void DialogBase::SetItemText(int id, std::string_view text) {
  SetDlgItemTextW(window_, id, ToWindowText(text).c_str());
}

std::string DialogBase::ItemText(int id) const { return FromWindowText(WindowText(Item(id))); }

RECT DialogBase::ToPixels(const DialogRect& r) const {
  // MapDialogRect converts edges, not sizes, so width and height are first turned into right and
  // bottom.
  RECT pixels{r.x, r.y, r.x + r.width, r.y + r.height};
  MapDialogRect(window_, &pixels);
  return pixels;
}

void DialogBase::PlaceControl(int id, const DialogRect& rect, VerticalResize resize) {
  placed_.push_back({id, rect, resize});
  LayOut();
}

// Computes each position afresh from the template rectangle, so rounding does not add up over many
// resizes. Example: a template client of 640 x 400 pixels shown at 960 x 500 gives sx 1.5 and
// extraHeight 100; a growing control 224 high becomes 324, and one following the bottom moves from
// 254 to 354.
void DialogBase::LayOut() {
  if (window_ == nullptr || placed_.empty()) return;
  RECT client{};
  GetClientRect(window_, &client);
  const RECT templateClient = ToPixels(templateClient_);
  const double sx = templateClient.right > 0 ? static_cast<double>(client.right) / templateClient.right : 1.0;
  const int extraHeight = client.bottom - templateClient.bottom;
  HDWP positions = BeginDeferWindowPos(static_cast<int>(placed_.size()));
  for (const Placed& p : placed_) {
    const RECT r = ToPixels(p.rect);
    // Both edges are scaled and the width taken from them, so controls that share an edge still
    // meet after rounding.
    const int left = static_cast<int>(std::lround(r.left * sx));
    const int right = static_cast<int>(std::lround(r.right * sx));
    int top = r.top;
    int height = r.bottom - r.top;
    switch (p.resize) {
      case VerticalResize::kStayTop:
        break;
      case VerticalResize::kGrow:
        // extraHeight is negative when the dialog is smaller than its template; the height stays
        // at least 1.
        height = std::max(1, height + extraHeight);
        break;
      case VerticalResize::kFollowBottom:
        top += extraHeight;
        break;
    }
    const UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    if (positions != nullptr) {
      // The returned handle may differ from the one passed in, so it must replace it.
      positions =
          DeferWindowPos(positions, Item(p.id), nullptr, left, top, std::max(1, right - left), height, flags);
    } else {
      SetWindowPos(Item(p.id), nullptr, left, top, std::max(1, right - left), height, flags);
    }
  }
  if (positions != nullptr) EndDeferWindowPos(positions);
}

void DialogBase::SetTimer(int id, unsigned milliseconds) {
  // Removing a running timer first keeps each id in timers_ at most once.
  KillTimer(id);
  if (::SetTimer(window_, static_cast<UINT_PTR>(id), milliseconds, nullptr) != 0) timers_.push_back(id);
}

void DialogBase::KillTimer(int id) {
  const auto it = std::find(timers_.begin(), timers_.end(), id);
  if (it == timers_.end()) return;
  ::KillTimer(window_, static_cast<UINT_PTR>(id));
  timers_.erase(it);
}

bool DialogBase::IsTimerRunning(int id) const {
  return std::find(timers_.begin(), timers_.end(), id) != timers_.end();
}

// For frame messages wParam is the hit-test code, which tells a scroll bar from the rest of the
// control's border.
bool DialogBase::InputIsWanted(const MSG& message, int scrollableId) const {
  if (!IsFrameMouse(message.message)) return false;
  // The dialog's own frame: moving and resizing it.
  if (message.hwnd == window_) return true;
  // The scroll bars of the scrollable control.
  return scrollableId != 0 && message.hwnd == Item(scrollableId) &&
         (message.wParam == HTVSCROLL || message.wParam == HTHSCROLL);
}

void DialogBase::DispatchPending(bool dropInput, int scrollableId) {
  MSG message;
  // Discarded messages count towards the limit too.
  for (int i = 0; i < kMaxMessagesPerPass && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE); ++i) {
    if (message.message == WM_QUIT) {
      // Left for the loop that waits for it.
      PostQuitMessage(static_cast<int>(message.wParam));
      // Stops at once, or the next turn would fetch the message just posted again.
      return;
    }
    if (dropInput && IsInput(message.message)) {
      if (message.message == WM_MOUSEWHEEL && scrollableId != 0) {
        // The wheel turned over the scrollable control scrolls it, whichever
        // control has the focus.
        const HWND scrollable = Item(scrollableId);
        RECT area{};
        GetWindowRect(scrollable, &area);
        // Wheel messages carry screen coordinates, as does GetWindowRect. The macros keep the
        // sign, needed for monitors left of or above the primary one.
        const POINT at{GET_X_LPARAM(message.lParam), GET_Y_LPARAM(message.lParam)};
        if (!PtInRect(&area, at)) continue;
        // DispatchMessageW goes by this handle, so changing it redirects the wheel.
        message.hwnd = scrollable;
      } else if (!InputIsWanted(message, scrollableId)) {
        continue;
      }
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void DialogBase::DropPendingInput() {
  DropRange(WM_KEYFIRST, WM_KEYLAST);
  DropRange(WM_MOUSEFIRST, WM_MOUSELAST);
  DropRange(WM_NCMOUSEMOVE, WM_NCMBUTTONDBLCLK);
  DropRange(WM_NCXBUTTONDOWN, WM_NCXBUTTONDBLCLK);
  DropRange(0x0240, 0x0257);
}

INT_PTR CALLBACK DialogBase::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  DialogBase* dialog = nullptr;
  if (message == WM_INITDIALOG) {
    dialog = reinterpret_cast<DialogBase*>(lParam);
    // Stored before Handle runs, because setting up controls in OnInitDialog can send messages
    // back into this procedure.
    SetWindowLongPtrW(window, DWLP_USER, lParam);
    dialog->window_ = window;
  } else {
    dialog = reinterpret_cast<DialogBase*>(GetWindowLongPtrW(window, DWLP_USER));
  }
  // Messages sent before WM_INITDIALOG find no object yet and get the default handling.
  if (dialog == nullptr) return FALSE;
  const INT_PTR result = dialog->Handle(message, wParam, lParam);
  // Cleared after Handle, so that OnMessage still has a valid window_ for this last message.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, DWLP_USER, 0);
    dialog->window_ = nullptr;
    dialog->timers_.clear();
  }
  return result;
}

INT_PTR DialogBase::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      return TRUE;
    case WM_TIMER: {
      const int id = static_cast<int>(wParam);
      // A WM_TIMER already queued when its timer was killed still arrives; the list filters it
      // out.
      if (IsTimerRunning(id)) OnTimer(id);
      return TRUE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      // Neither id is passed on to OnCommand, whether or not the dialog closes.
      if (id == IDOK || id == IDCANCEL) {
        // Enter and Escape reach the dialog as these two.
        if (closable_) End(id);
        return TRUE;
      }
      OnCommand(id, HIWORD(wParam));
      return TRUE;
    }
    case WM_SYSCOMMAND:
      // The system uses the low four bits of wParam itself, so they are masked off before
      // comparing. TRUE swallows the request.
      if ((wParam & 0xFFF0) == SC_CLOSE && !closable_) return TRUE;
      return FALSE;
    case WM_CLOSE:
      if (closable_) End(IDCANCEL);
      return TRUE;
    case WM_SIZE:
      // A minimized window has an empty client area, which would squeeze the controls to nothing.
      if (wParam != SIZE_MINIMIZED) LayOut();
      return TRUE;
    case WM_GETMINMAXINFO: {
      if (window_ == nullptr) return FALSE;
      // Half the template's size at least, as the controls need some room.
      RECT frame = ToPixels({0, 0, templateClient_.width / 2, templateClient_.height / 2});
      AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(GetWindowLongPtrW(window_, GWL_EXSTYLE)));
      auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
      // The frame grows outwards from the client area, so left and top are negative: -8 to 248
      // makes a width of 256.
      limits->ptMinTrackSize = {frame.right - frame.left, frame.bottom - frame.top};
      return TRUE;
    }
    default: {
      INT_PTR result = FALSE;
      if (OnMessage(message, wParam, lParam, result)) return result;
      return FALSE;
    }
  }
}

std::wstring ToWindowText(std::string_view text) { return platform_windows::Widen(text); }

std::string FromWindowText(std::wstring_view text) { return platform_windows::Narrow(text); }

std::wstring WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return {};
  // One character more for the terminating zero, which GetWindowTextW writes but does not count:
  // "OK" needs 3 and answers 2. The reported length may exceed the real one, so the text is cut to
  // what was copied.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(std::max(0, copied)));
  return text;
}

}  // namespace platform_windows_ui
