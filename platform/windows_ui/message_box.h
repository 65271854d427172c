// Modal message boxes owned by a window of the program.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string_view>

namespace platform_windows_ui {

// The caption of the boxes that carry none of their own: the program's name.
inline constexpr char kProgramCaption[] = "db2convert";

// A box with the error icon, `caption`, `text` (UTF-8) and an OK button.
void ShowErrorMessageBox(HWND owner, std::string_view caption, std::string_view text);

// A box with the warning icon, the program's name as caption, `text` and an
// OK button.
void ShowWarningMessageBox(HWND owner, std::string_view text);

}  // namespace platform_windows_ui
