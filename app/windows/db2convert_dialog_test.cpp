// The built db2convert.exe as a user meets it: started without arguments in
// a sample practice folder, its dialog found among the windows, keys pressed
// at it while it converts, its controls read, the log copied, and the dialog
// closed with Enter once the button reads "Done!".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/windows/dialog_test_support.h"
#include "convert/run_report.h"
#include "isam/isam.h"
#include "resources/dialog_template.h"
#include "sample/sample_database.h"

namespace {

using dialog_test::kPatienceMs;
using dialog_test::TextOf;
using dialog_test::Utf8;

// The dialog of process `process`, or nullptr.
HWND FindDialogOf(DWORD process) {
  return dialog_test::FindTopWindow([process](HWND window) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t caption[64] = L"";
    GetWindowTextW(window, caption, static_cast<int>(std::size(caption)));
    return owner == process && std::wstring_view(caption) == L"VELTRIX v2011 DB2 Conversion";
  });
}

bool WriteSample(const std::filesystem::path& folder, int records, int facilities) {
  sample::Options options;
  options.folder = Utf8(folder.wstring());
  options.records = records;
  options.facilities = facilities;
  std::string error;
  InitInstanceRegistry(0, 3);  // an error once it is set up: fine
  if (StartIsam(6, 250, 8) != 0) return false;
  const bool written = sample::WriteSampleDatabase(options, {}, error);
  isam::StopAndUnregister();
  EXPECT_TRUE(written) << error;
  return written;
}

class Process {
 public:
  // Starts db2convert.exe with `arguments` in `folder`; its output, when
  // `output` is given, goes to that file.
  Process(const std::filesystem::path& folder, const std::wstring& arguments,
          const std::filesystem::path& output = {}) {
    std::wstring line = L"\"" + std::filesystem::path(DB2CONVERT_PATH).wstring() + L"\"" + arguments;
    STARTUPINFOW start{};
    start.cb = sizeof start;
    HANDLE file = INVALID_HANDLE_VALUE;
    if (!output.empty()) {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      file = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
      start.dwFlags = STARTF_USESTDHANDLES;
      start.hStdOutput = file;
      start.hStdError = file;
      start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    started_ = CreateProcessW(nullptr, line.data(), nullptr, nullptr, !output.empty(), 0, nullptr,
                              folder.c_str(), &start, &info_) != 0;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  ~Process() {
    if (!started_) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 99);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  bool Started() const { return started_; }
  DWORD Id() const { return info_.dwProcessId; }
  // The exit code, or STILL_ACTIVE when it did not end in time.
  DWORD Wait() {
    if (WaitForSingleObject(info_.hProcess, kPatienceMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION info_{};
};

// Keys a user may press while the conversion runs: Enter and Escape at the
// dialog, a character and Enter into the log, Alt+F4.
void PressKeysAt(HWND dialog, HWND log) {
  for (const HWND target : {dialog, log}) {
    PostMessageW(target, WM_KEYDOWN, VK_RETURN, 1);
    PostMessageW(target, WM_KEYUP, VK_RETURN, static_cast<LPARAM>(0xC0000001));
    PostMessageW(target, WM_KEYDOWN, VK_ESCAPE, 1);
    PostMessageW(target, WM_KEYUP, VK_ESCAPE, static_cast<LPARAM>(0xC0000001));
    PostMessageW(target, WM_CHAR, '|', 1);  // in no log line: no path holds it
    PostMessageW(target, WM_SYSKEYDOWN, VK_F4, 0x20000001);
  }
}

TEST(Db2convertDialogTest, ConvertsTheSampleEndsWithDoneAndIgnoresKeysPressedMeanwhile) {
  app_test::TempFolder scratch;
  const std::filesystem::path folder = scratch.path() / "practice";
  ASSERT_TRUE(WriteSample(folder, 1000, 1));

  Process program(folder, L"");
  ASSERT_TRUE(program.Started());
  // Found once it is shown with its controls.
  HWND dialog = nullptr;
  ASSERT_TRUE(dialog_test::WaitUntil([&] {
    dialog = FindDialogOf(program.Id());
    return dialog != nullptr && IsWindowVisible(dialog) &&
           GetDlgItem(dialog, dialog102::kCopyButton.id) != nullptr;
  }));
  const HWND ok = GetDlgItem(dialog, dialog102::kOkButton.id);
  const HWND log = GetDlgItem(dialog, dialog102::kLog.id);
  const HWND counter = GetDlgItem(dialog, dialog102::kRecordCounter.id);
  const HWND copy = GetDlgItem(dialog, dialog102::kCopyButton.id);
  ASSERT_NE(ok, nullptr);
  ASSERT_NE(log, nullptr);

  // The run has begun once the log shows its first line.
  ASSERT_TRUE(dialog_test::WaitUntil([&] { return !dialog_test::LongTextOf(log).empty(); }));
  // Keys pressed during the run: each batch is followed by a look at the
  // button, which the dialog answers from its next pass over its messages;
  // while that still reads "OK", the keys came before the run's end. Three
  // batches early in the run, which is far longer than that.
  std::vector<std::string> counts;
  for (int batch = 0; batch < 3; ++batch) {
    PressKeysAt(dialog, log);
    const bool okEnabled = IsWindowEnabled(ok) != 0;
    const bool copyEnabled = IsWindowEnabled(copy) != 0;
    ASSERT_EQ(TextOf(ok), L"OK") << "the run ended before the keys could be pressed during it";
    EXPECT_FALSE(okEnabled);
    EXPECT_FALSE(copyEnabled);
    counts.push_back(Utf8(TextOf(counter)));
  }
  ASSERT_TRUE(dialog_test::WaitUntil([&] { return TextOf(ok) == L"Done!"; }));
  EXPECT_TRUE(IsWindowEnabled(ok));
  EXPECT_TRUE(IsWindowEnabled(copy));
  const std::string shown = Utf8(dialog_test::LongTextOf(log));

  // The copy button, pressed after the keys, acts after them: once its
  // copy is on the clipboard, every key was dealt with, and none acted.
  dialog_test::ClearClipboard();
  PostMessageW(copy, BM_CLICK, 0, 0);
  ASSERT_TRUE(dialog_test::WaitUntil([&] { return dialog_test::ReadClipboard().hasText; }));
  EXPECT_TRUE(IsWindow(dialog) && IsWindowVisible(dialog));
  EXPECT_EQ(Utf8(dialog_test::LongTextOf(log)), shown);
  EXPECT_EQ(shown.find('|'), std::string::npos) << shown;
  EXPECT_EQ(Utf8(dialog_test::ReadClipboard().unicode), shown);

  // The log holds the run's lines, as the log file does.
  EXPECT_TRUE(shown.starts_with("\r\nCurrent data path:")) << shown;
  for (const char* line : {"\r\nConverting accounts...", "\r\nDONE converting PatientCases...",
                           "\r\nSummary of the run:\r\nFolders converted: 2 of 2\r\n", "\r\nLog file: "}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
  }
  const std::string file = app_test::ReadFile(folder / kRunLogName);
  const std::size_t firstEnd = file.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_EQ(file.substr(firstEnd + 1), app_test::WithNewlines(shown) + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder / "DB2BACKUP"));
  // The counter showed multiples of 50.
  for (const std::string& count : counts) {
    if (!count.empty()) {
      EXPECT_EQ(std::stoi(count) % 50, 0) << count;
    }
  }

  // Enter on the focused "Done!" button closes the dialog; the program ends
  // with 0, as every folder was converted.
  dialog_test::PressEnter(ok);
  EXPECT_EQ(program.Wait(), 0u);
}

TEST(Db2convertDialogTest, ConsoleRunPrintsAndShowsNoDialog) {
  app_test::TempFolder scratch;
  const std::filesystem::path folder = scratch.path() / "practice";
  ASSERT_TRUE(WriteSample(folder, 20, 0));
  const std::filesystem::path output = scratch.path() / "out.txt";
  Process program(folder, L" --console", output);
  ASSERT_TRUE(program.Started());
  EXPECT_EQ(program.Wait(), 0u);
  EXPECT_EQ(FindDialogOf(program.Id()), nullptr);
  const std::string printed = app_test::ReadFile(output);
  EXPECT_NE(printed.find("Current data path:"), std::string::npos) << printed;
  EXPECT_NE(printed.find("DONE converting PatientCases..."), std::string::npos) << printed;
  EXPECT_NE(printed.find("\nDone: 1 of 1 folder converted"), std::string::npos) << printed;
}

}  // namespace
