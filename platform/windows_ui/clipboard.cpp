/*
 * Puts one text on the clipboard in two formats, the system's code page and UTF-16, each in a
 * global memory block of its own. Both conversions come before the clipboard is opened; if it
 * cannot be opened, its old contents stay.
 */
#include "platform/windows_ui/clipboard.h"

#include <cstring>
#include <string>

#include "platform/windows_ui/dialog_base.h"

namespace platform_windows_ui {

namespace {

// A movable, zero-filled block of `bytes` + `unit` bytes holding `data`:
// the zero fill supplies the terminator.
HGLOBAL TextBlock(const void* data, std::size_t bytes, std::size_t unit) {
  // The extra unit is the terminator: "abc" takes 3 + 1 bytes as CF_TEXT and 6 + 2 as
  // CF_UNICODETEXT.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes + unit);
  if (block == nullptr) return nullptr;
  void* target = GlobalLock(block);
  if (target == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  if (bytes > 0) std::memcpy(target, data, bytes);
  GlobalUnlock(block);
  return block;
}

std::string InCodePage(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr,
                        nullptr);
  }
  return text;
}

void Put(UINT format, HGLOBAL block) {
  // Once SetClipboardData succeeds the system owns the block, so it is freed here only when
  // refused.
  if (block != nullptr && SetClipboardData(format, block) == nullptr) GlobalFree(block);
}

}  // namespace

void SetClipboardText(HWND owner, std::string_view text) {
  const std::wstring wide = ToWindowText(text);
  const std::string ansi = InCodePage(wide);
  if (!OpenClipboard(owner)) return;
  EmptyClipboard();
  Put(CF_TEXT, TextBlock(ansi.data(), ansi.size(), 1));
  Put(CF_UNICODETEXT, TextBlock(wide.data(), wide.size() * sizeof(wchar_t), sizeof(wchar_t)));
  CloseClipboard();
}

}  // namespace platform_windows_ui
