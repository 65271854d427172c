// kill_when PATH PROGRAM [ARGUMENT...]: runs PROGRAM in the current folder
// and ends it with TerminateProcess as soon as PATH exists (a file the run
// makes at the point to cut it off). Exit code: 3 when the program was ended
// that way, else the program's own (it ran to its end first); 2 for a usage
// error or a program that could not be started. Test support for the
// kill-and-rerun runs on Windows (scripts/compare-windows).
#include <windows.h>

#include <string>

namespace {

std::wstring Quoted(const wchar_t* argument) {
  std::wstring quoted = L"\"";
  for (const wchar_t* c = argument; *c != L'\0'; ++c) {
    if (*c == L'"') quoted += L'\\';
    quoted += *c;
  }
  return quoted + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring command;
  for (int i = 2; i < argc; ++i) command += (i > 2 ? L" " : L"") + Quoted(argv[i]);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return 2;
  }
  // Watched between waits of a millisecond: the point is met within one.
  for (;;) {
    if (GetFileAttributesW(argv[1]) != INVALID_FILE_ATTRIBUTES) {
      if (TerminateProcess(process.hProcess, 9)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        return 3;
      }
    }
    if (WaitForSingleObject(process.hProcess, 1) == WAIT_OBJECT_0) break;
  }
  DWORD code = 2;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
