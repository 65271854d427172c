// The console window of a program built for the console: started from a
// console (a command prompt), the program shares that console and prints
// there; started from the desktop (a double click), the system opens a
// console window for the program alone, which a program that shows a dialog
// instead does not want.
#pragma once

namespace platform_windows_ui {

// When the program's console belongs to it alone (no other process is
// attached to it), hides that console window and lets it go. A console
// shared with the program that started it stays as it is, so that the
// program started from a command prompt keeps the prompt waiting until it
// ends, as on other systems.
void LeaveOwnConsole();

}  // namespace platform_windows_ui
