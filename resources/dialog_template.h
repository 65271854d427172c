// Dialog template 102, the progress dialog, in dialog units of its 8-point
// font (client area 320 x 200).
//
//   item            id    position   size      text
//   dialog          102   0,0        320x200   "VELTRIX v2011 DB2 Conversion"
//   log             1003  7,7        306x112   multi-line, vertical scroll bar, editable
//   record counter  1002  7,127      306x14    read-only, centred
//   copy button     1004  93,147     133x14    "Copy results to Clipboard"
//   OK button       1     7,172      306x21    "OK", default button
#pragma once

namespace dialog102 {

struct Item {
  int id;
  int x, y, width, height;
  const char* text;
};

inline constexpr int kDialogId = 102;
inline constexpr const char* kCaption = "VELTRIX v2011 DB2 Conversion";
inline constexpr int kClientWidth = 320;
inline constexpr int kClientHeight = 200;

inline constexpr Item kOkButton{1, 7, 172, 306, 21, "OK"};
inline constexpr Item kRecordCounter{1002, 7, 127, 306, 14, ""};
inline constexpr Item kLog{1003, 7, 7, 306, 112, ""};
inline constexpr Item kCopyButton{1004, 93, 147, 133, 14, "Copy results to Clipboard"};

// The application icon (icon resource 128).
inline constexpr int kIconId = 128;

}  // namespace dialog102
