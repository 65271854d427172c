// The terminal or console the program was started from, and the display.
#pragma once

namespace platform {

// Whether the standard output (error) is a terminal or console window, not
// a pipe or a file; the progress line is drawn only there.
bool StandardOutputIsConsole();
bool StandardErrorIsConsole();

// The width of the terminal or console of the standard output in columns;
// 0 when unknown.
int ConsoleColumns();

// Whether a dialog can be shown: on POSIX the environment names a display
// (DISPLAY or WAYLAND_DISPLAY set and not empty); on Windows always.
bool HaveDisplay();

// Makes the standard streams of a program started without a console of its
// own (a Windows program of the windowing kind) reach the console of the
// program that started it, where they are not already redirected to a pipe or
// a file. Nothing to do on POSIX.
void UseStartingConsole();

// A write to the standard output or error whose reader has gone (a pipe into
// a pager that was quit) fails instead of ending the program, so that a
// conversion goes on to its end; its log file keeps every line.
void KeepRunningWhenOutputCloses();

}  // namespace platform
