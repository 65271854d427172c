#include "platform/windows_ui/message_box.h"

#include "platform/windows_ui/dialog_base.h"

namespace platform_windows_ui {

namespace {

void Show(HWND owner, std::string_view caption, std::string_view text, UINT icon) {
  // A key or click still waiting from before the box must not answer it.
  DialogBase::DropPendingInput();
  MessageBoxW(owner, ToWindowText(text).c_str(), ToWindowText(caption).c_str(), MB_OK | icon);
}

}  // namespace

void ShowErrorMessageBox(HWND owner, std::string_view caption, std::string_view text) {
  Show(owner, caption, text, MB_ICONERROR);
}

void ShowWarningMessageBox(HWND owner, std::string_view text) {
  Show(owner, kProgramCaption, text, MB_ICONWARNING);
}

}  // namespace platform_windows_ui
