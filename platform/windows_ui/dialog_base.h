// The thin dialog layer over the Windows API: a dialog made from a template
// of the program's resources, with its controls laid out again when the
// dialog is resized, numbered timers, a switch that refuses every way of
// closing it (Enter, Escape, Alt+F4), and the pass over the pending messages
// that a long piece of work on the dialog's thread makes now and then.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform_windows_ui {

// A rectangle in dialog units of the template's font: x and width in
// quarters of its average character width, y and height in eighths of its
// height.
struct DialogRect {
  int x, y, width, height;
};

// How a control follows when the dialog is resized: horizontally every
// control keeps its proportions; vertically a growing control takes the extra
// height and the controls below it keep their distance to the bottom edge.
enum class VerticalResize { kStayTop, kGrow, kFollowBottom };

class DialogBase {
 public:
  // `templateId`: the dialog template in the program's resources;
  // `clientWidthUnits` x `clientHeightUnits`: its client area in dialog units.
  DialogBase(int templateId, int clientWidthUnits, int clientHeightUnits);
  virtual ~DialogBase();
  DialogBase(const DialogBase&) = delete;
  DialogBase& operator=(const DialogBase&) = delete;

  // Creates the dialog and runs its modal loop until End; answers End's
  // result (-1 when the dialog could not be created).
  INT_PTR RunModal();
  // Creates the dialog without a loop of its own (the caller pumps the
  // messages); false when it could not be created. End hides it.
  bool Create();

  // Destroys the window of a dialog made by Create (a derived dialog does it
  // before it frees what its window uses); the destructor does it otherwise.
  void Destroy();

  // Ends the modal loop (hides a dialog made by Create) with `result`.
  void End(INT_PTR result);
  // End's result, or 0 while the dialog is open.
  INT_PTR Result() const { return result_; }

  HWND Window() const { return window_; }
  HWND Item(int id) const { return GetDlgItem(window_, id); }
  // Control texts, UTF-8.
  void SetItemText(int id, std::string_view text);
  std::string ItemText(int id) const;

  // Pixels for dialog units at this dialog's font.
  RECT ToPixels(const DialogRect& r) const;
  // Puts control `id` at its template rectangle and keeps it there (as
  // `resize` says) when the dialog is resized. Call from OnInitDialog.
  void PlaceControl(int id, const DialogRect& rect, VerticalResize resize);

  // Starts timer `id` firing every `milliseconds`; OnTimer(id) is called each
  // time until KillTimer(id). Starting a running id restarts it.
  void SetTimer(int id, unsigned milliseconds);
  void KillTimer(int id);
  bool IsTimerRunning(int id) const;

  // While false, the dialog refuses to be closed (Enter, Escape, Alt+F4,
  // any other close request). Starts false.
  void SetClosable(bool closable) { closable_ = closable; }
  bool IsClosable() const { return closable_; }

  // Dispatches every message waiting for this thread, without waiting for
  // more. While `dropInput`, keyboard and mouse input is thrown away, but for
  // moving or resizing the dialog by its frame and for scrolling control
  // `scrollableId` (its scroll bar and the mouse wheel over it; 0: none).
  void DispatchPending(bool dropInput, int scrollableId = 0);
  // Throws away the keyboard and mouse input waiting for this thread,
  // posted as well as typed.
  static void DropPendingInput();

 protected:
  // WM_INITDIALOG: the controls exist. The focus goes where the dialog
  // manager puts it.
  virtual void OnInitDialog() {}
  virtual void OnTimer(int id) = 0;
  // WM_COMMAND of a control (IDOK and IDCANCEL only while closable).
  virtual void OnCommand(int id, int notification) {
    (void)id;
    (void)notification;
  }
  // Any other message; true when handled, with the dialog procedure's result
  // in `result`.
  virtual bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR& result) {
    (void)message;
    (void)wParam;
    (void)lParam;
    (void)result;
    return false;
  }

 private:
  struct Placed {
    int id;
    DialogRect rect;
    VerticalResize resize;
  };

  static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void LayOut();
  bool InputIsWanted(const MSG& message, int scrollableId) const;

  int templateId_;
  DialogRect templateClient_;
  HWND window_ = nullptr;
  bool modal_ = false;
  INT_PTR result_ = 0;
  bool closable_ = false;
  std::vector<Placed> placed_;
  std::vector<int> timers_;
};

// UTF-8 <-> UTF-16 for the window texts.
std::wstring ToWindowText(std::string_view text);
std::string FromWindowText(std::wstring_view text);
// The whole text of `window`.
std::wstring WindowText(HWND window);

}  // namespace platform_windows_ui
