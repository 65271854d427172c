// The clipboard: plain text only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string_view>

namespace platform_windows_ui {

// Puts `text` (UTF-8, lines ending in "\r\n") on the clipboard for `owner`,
// replacing whatever was there: as CF_TEXT in the system's code page, and
// as CF_UNICODETEXT so that letters outside that code page survive. Each
// block is text length + 1 bytes (characters), the last one zero. Failures
// are silent.
void SetClipboardText(HWND owner, std::string_view text);

}  // namespace platform_windows_ui
