// Helpers of the Windows dialog's tests (the scratch folder and file
// reading are app/test_files.h): waiting for a condition while the calling
// thread's messages are dispatched (or, on a watching thread, without),
// reading another thread's or process's windows, the clipboard, and the
// message boxes the dialog owns.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>

#include "app/test_files.h"

namespace dialog_test {

// Generous: a loaded machine running Wine may take its time.
inline constexpr DWORD kPatienceMs = 120000;

// Dispatches the calling thread's messages (dialog keys through
// IsDialogMessage of `dialog`) until `done` holds or `timeoutMs` passed;
// answers `done`.
inline bool PumpUntil(HWND dialog, const std::function<bool()>& done, DWORD timeoutMs = kPatienceMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!done()) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (dialog != nullptr && IsWindow(dialog) && IsDialogMessageW(dialog, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
      if (done()) return true;
    }
    if (GetTickCount64() > deadline) return false;
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  return true;
}

// Waits on a thread without windows of its own until `done` holds or
// `timeoutMs` passed; answers `done`.
inline bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs = kPatienceMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!done()) {
    if (GetTickCount64() > deadline) return false;
    Sleep(5);  // polling the condition, not waiting for an event to happen
  }
  return true;
}

// The text of a window of another thread or process (UTF-16); empty when it
// does not answer in time.
inline std::wstring TextOf(HWND window) {
  wchar_t buffer[65536];
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, std::size(buffer), reinterpret_cast<LPARAM>(buffer),
                           SMTO_ABORTIFHUNG, kPatienceMs, &copied)) {
    return {};
  }
  return std::wstring(buffer, static_cast<std::size_t>(copied));
}

// The whole text of a window of another thread or process, any length.
inline std::wstring LongTextOf(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kPatienceMs, &length)) return {};
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_ABORTIFHUNG, kPatienceMs, &copied)) {
    return {};
  }
  text.resize(static_cast<std::size_t>(copied));
  return text;
}

inline std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                      nullptr);
  return text;
}

// The clipboard's CF_TEXT bytes (without the terminator, and the size of
// their block) and its CF_UNICODETEXT; `has...` false when the format is
// not there.
struct ClipboardContent {
  bool hasText = false;
  std::string text;
  std::size_t textBlockBytes = 0;
  bool hasUnicode = false;
  std::wstring unicode;
};

// Opens the clipboard, which another program may hold open for a moment.
inline bool OpenTheClipboard() {
  return WaitUntil([] { return OpenClipboard(nullptr) != 0; }, 10000);
}

inline ClipboardContent ReadClipboard() {
  ClipboardContent content;
  if (!OpenTheClipboard()) return content;
  // Formats are read in the order put; the system makes neither from the
  // other while both were put.
  if (HANDLE block = GetClipboardData(CF_TEXT); block != nullptr) {
    if (const auto* bytes = static_cast<const char*>(GlobalLock(block)); bytes != nullptr) {
      content.hasText = true;
      content.text = bytes;
      content.textBlockBytes = GlobalSize(block);
      GlobalUnlock(block);
    }
  }
  if (HANDLE block = GetClipboardData(CF_UNICODETEXT); block != nullptr) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(block)); chars != nullptr) {
      content.hasUnicode = true;
      content.unicode = chars;
      GlobalUnlock(block);
    }
  }
  CloseClipboard();
  return content;
}

// Empties the clipboard.
inline void ClearClipboard() {
  if (!OpenTheClipboard()) return;
  EmptyClipboard();
  CloseClipboard();
}

// The first top-level window for which `wanted` holds, or nullptr.
inline HWND FindTopWindow(const std::function<bool(HWND)>& wanted) {
  struct Search {
    const std::function<bool(HWND)>* wanted;
    HWND found;
  } search{&wanted, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        if (!(*s->wanted)(window)) return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A message box (a dialog of the system's class) owned by `owner`, or nullptr.
inline HWND FindBoxOwnedBy(HWND owner) {
  return FindTopWindow([owner](HWND window) {
    wchar_t className[32] = L"";
    GetClassNameW(window, className, static_cast<int>(std::size(className)));
    return std::wstring_view(className) == L"#32770" && GetWindow(window, GW_OWNER) == owner &&
           IsWindowVisible(window);
  });
}

// What a message box shows: its caption, its text, and its icon.
struct Box {
  std::string caption;
  std::string text;
  HICON icon = nullptr;
};

inline Box ReadBox(HWND box) {
  Box read;
  read.caption = Utf8(TextOf(box));
  // The text is the static control with the id 0xFFFF; the icon a static
  // control of the icon kind.
  read.text = Utf8(TextOf(GetDlgItem(box, 0xFFFF)));
  for (HWND child = GetWindow(box, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t className[32] = L"";
    GetClassNameW(child, className, static_cast<int>(std::size(className)));
    if (_wcsicmp(className, L"Static") == 0 &&
        (GetWindowLongPtrW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      DWORD_PTR icon = 0;
      SendMessageTimeoutW(child, STM_GETICON, 0, 0, SMTO_ABORTIFHUNG, kPatienceMs, &icon);
      read.icon = reinterpret_cast<HICON>(icon);
    }
  }
  return read;
}

// Presses Enter on the box, the way a user answers it.
inline void PressEnter(HWND window) {
  PostMessageW(window, WM_KEYDOWN, VK_RETURN, 1);
  PostMessageW(window, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC0000001));
}

}  // namespace dialog_test
