// Modal message boxes. A test can intercept them so that nothing waits for a
// click.
#pragma once

#include <functional>
#include <string_view>

class QWidget;

namespace platform_qt {

// A modal box with the error icon, `caption` and `text`, owned by `owner`.
void ShowErrorMessageBox(QWidget* owner, std::string_view caption, std::string_view text);

// A modal box with the warning icon, the application's name as caption,
// `text` and an OK button.
void ShowWarningMessageBox(QWidget* owner, std::string_view text);

enum class BoxIcon { kError, kWarning };

// While set, boxes are handed to `interceptor` (caption empty for boxes
// captioned with the application's name) instead of being shown. Pass an
// empty function to show them again.
using MessageBoxInterceptor =
    std::function<void(BoxIcon icon, std::string_view caption, std::string_view text)>;
void SetMessageBoxInterceptor(MessageBoxInterceptor interceptor);

}  // namespace platform_qt
