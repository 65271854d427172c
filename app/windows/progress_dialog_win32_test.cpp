// The real Windows dialog, as a user meets it: db2convert.exe started in a
// sample data folder shows dialog 102, converts it, and ends with the button
// reading "Done!" and the run's lines in its log; keys pressed during the
// run do not close it. Needs a display (under Wine: Xvfb).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr auto kDeadline = std::chrono::minutes(5);

std::wstring Text(HWND window) {
  const LRESULT n = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Runs `command` in `folder`; its process, or none.
PROCESS_INFORMATION Start(std::wstring command, const fs::path& folder) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.wstring().c_str(),
                      &startup, &process)) {
    process.hProcess = nullptr;
  }
  return process;
}

struct Found {
  DWORD process;
  HWND window;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM data) {
  auto* found = reinterpret_cast<Found*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == found->process && Text(window) == L"VELTRIX v2011 DB2 Conversion") {
    found->window = window;
    return FALSE;
  }
  return TRUE;
}

class Win32DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dialog_test_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / L"Praxis M\u00fcller";
    const std::wstring sample = L"\"" + fs::path(DB2SAMPLE_PATH).wstring() + L"\" \"" + data_.wstring() +
                                L"\" --records 4000 --facilities 2";
    PROCESS_INFORMATION p = Start(sample, root_);
    ASSERT_NE(p.hProcess, nullptr);
    WaitForSingleObject(p.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(p.hProcess, &code);
    CloseHandle(p.hProcess);
    CloseHandle(p.hThread);
    ASSERT_EQ(code, 0u);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  fs::path data_;
};

TEST_F(Win32DialogTest, ConvertsASampleEndsWithDoneAndKeysOfTheRunDoNotCloseIt) {
  const std::wstring command = L"\"" + fs::path(DB2CONVERT_PATH).wstring() + L"\" --jobs 2";
  PROCESS_INFORMATION p = Start(command, data_);
  ASSERT_NE(p.hProcess, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  Found found{p.dwProcessId, nullptr};
  while (found.window == nullptr && std::chrono::steady_clock::now() < deadline) {
    EnumWindows(&FindDialog, reinterpret_cast<LPARAM>(&found));
    if (found.window == nullptr) WaitForSingleObject(p.hProcess, 20);
  }
  ASSERT_NE(found.window, nullptr) << "no dialog 102";
  const HWND dialog = found.window;
  const HWND ok = GetDlgItem(dialog, IDOK);
  const HWND log = GetDlgItem(dialog, 1003);
  const HWND counter = GetDlgItem(dialog, 1002);
  const HWND copy = GetDlgItem(dialog, 1004);
  ASSERT_TRUE(ok != nullptr && log != nullptr && counter != nullptr && copy != nullptr);

  // Once the run has begun: Enter, Escape and typing, to the dialog and to
  // the log, as a user pressing keys while waiting.
  while (Text(log).find(L"Current data path:") == std::wstring::npos &&
         std::chrono::steady_clock::now() < deadline) {
    WaitForSingleObject(p.hProcess, 10);
  }
  const bool runningWhenKeysSent = Text(ok) != L"Done!";
  EXPECT_FALSE(IsWindowEnabled(ok));
  EXPECT_FALSE(IsWindowEnabled(copy));
  for (const HWND target : {dialog, log, ok}) {
    for (const WPARAM key : {WPARAM{VK_RETURN}, WPARAM{VK_ESCAPE}, WPARAM{VK_SPACE}}) {
      PostMessageW(target, WM_KEYDOWN, key, 1);
      PostMessageW(target, WM_KEYUP, key, 0xC0000001);
    }
    for (int i = 0; i < 3; ++i) PostMessageW(target, WM_CHAR, L'~', 1);
  }
  while (Text(ok) != L"Done!" && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(WaitForSingleObject(p.hProcess, 20), static_cast<DWORD>(WAIT_TIMEOUT)) << "the dialog ended";
  }
  ASSERT_EQ(Text(ok), L"Done!");
  EXPECT_TRUE(runningWhenKeysSent) << "the run ended before the keys were sent";
  // The keys of the run were dropped: the dialog is still there.
  EXPECT_EQ(WaitForSingleObject(p.hProcess, 500), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(IsWindow(dialog));
  EXPECT_TRUE(IsWindowEnabled(ok));
  EXPECT_TRUE(IsWindowEnabled(copy));

  const std::wstring shown = Text(log);
  EXPECT_NE(shown.find(L"Current data path:"), std::wstring::npos);
  EXPECT_NE(shown.find(L"Praxis M\u00fcller\\NORTH.FAC"), std::wstring::npos);
  EXPECT_NE(shown.find(L"Folders converted: 3 of 3"), std::wstring::npos)
      << std::string(shown.begin(), shown.end());
  EXPECT_EQ(shown.find(L"~~~"), std::wstring::npos) << "keys typed during the run reached the log";
  EXPECT_EQ(Text(counter).find_first_not_of(L"0123456789"), std::wstring::npos);
  // Every line of the log file is in the dialog's log.
  std::ifstream file(data_ / "DB2CONV.LOG", std::ios::binary);
  std::string line;
  int lines = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '2') continue;  // the time line of the file alone
    const int n = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), n);
    EXPECT_NE(shown.find(wide), std::wstring::npos) << line;
    ++lines;
  }
  EXPECT_GT(lines, 40);

  // OK ends it; every folder was converted.
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
  ASSERT_EQ(WaitForSingleObject(p.hProcess, 60000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD code = 99;
  GetExitCodeProcess(p.hProcess, &code);
  EXPECT_EQ(code, 0u);
  CloseHandle(p.hProcess);
  CloseHandle(p.hThread);
}

}  // namespace
