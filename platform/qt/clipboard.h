// The clipboard: plain text only.
#pragma once

#include <string_view>

namespace platform_qt {

// Puts `text` (single-byte text in the local encoding) on the clipboard as
// plain text, replacing whatever was there. Failures are silent.
void SetClipboardText(std::string_view text);

}  // namespace platform_qt
