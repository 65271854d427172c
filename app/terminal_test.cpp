/*
 * Tests the terminal front-end at three levels. The first tests drive TerminalProgress with string
 * streams and a clock they set themselves, so that each byte of output can be compared. The next
 * check how arguments choose a front-end, a job count and a memory size. With DB2CONVERT_PATH
 * defined, the rest start the built program on copies of a fixture tree, with its output in files,
 * in a pipe or on a pseudo-terminal, and compare the output, exit code, log file and folders left
 * behind.
 */
#include "app/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/command_line.h"
#include "app/test_support.h"
#include "convert/tables.h"

namespace fs = std::filesystem;

namespace {

using app_test::Lines;

// Both "\r\n" forms are covered: at the start of a line it gives one empty line before the text,
// and alone it gives two line breaks, its own and the one that ends each log line. The count
// leaves no trace, as the progress line is off.
TEST(TerminalProgressTest, PrintsLinesAsLoggedAndBoxesOnStderr) {
  std::ostringstream out, err;
  TerminalProgress progress(out, err, /*showCounter=*/false);
  progress.AppendLogLine("\r\nCurrent data path:/data");
  progress.AppendLogLine("\r\n");
  progress.AppendLogLine("Converting accounts...");
  progress.ShowCount(50, 0);
  progress.ShowErrorBox("ISAM Error", "ISAM initialization error: 46");
  progress.ShowMessageBox("IMPORT FAILED");
  progress.Finish(0, 1);
  EXPECT_EQ(out.str(),
            "\nCurrent data path:/data\n\n\nConverting accounts...\nDone: 0 of 1 folder converted\n");
  EXPECT_EQ(err.str(), "ISAM Error: ISAM initialization error: 46\nIMPORT FAILED\n");
}

TEST(TerminalProgressTest, LastLineSaysHowManyFoldersConverted) {
  const struct {
    std::size_t converted, folders;
    const char* line;
  } cases[] = {
      {2, 3, "Done: 2 of 3 folders converted\n"}, {3, 3, "Done: 3 of 3 folders converted\n"},
      {1, 1, "Done: 1 of 1 folder converted\n"},  {0, 1, "Done: 0 of 1 folder converted\n"},
      {0, 0, "Done: no folder converted\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    // The clock stands still at 0. The first count is drawn all the same, because no earlier
    // redraw exists to be spaced from.
    TerminalProgress progress(out, err, /*showProgress=*/true, 80, [] { return 0.0; });
    progress.StartTable("/data", "Bill", 1000, 0);
    progress.ShowCount(50, 0);  // the progress line is cleared first
    progress.Finish(c.converted, c.folders);
    // Count and start are both at time 0, so no time has passed and the line carries no rate. The
    // second escape sequence is Finish wiping it.
    EXPECT_EQ(out.str(), "\r\x1b[KBill (data): 50 of 1000 records\r\x1b[K" + std::string(c.line));
    EXPECT_EQ(err.str(), "");
  }
}

TEST(TerminalProgressTest, ProgressLineIsRedrawnInPlaceAndClearedBeforeEachLogLine) {
  std::ostringstream out, err;
  // One variable serves as the redraw clock and as the table's clock, so moving it forward both
  // allows a redraw and changes the rate.
  double now = 100;
  TerminalProgress progress(out, err, /*showProgress=*/true, 80, [&now] { return now; });
  progress.AppendLogLine("Converting Bills...");
  progress.StartTable("/data/B.FAC", "Bill", 1000, now);
  progress.ShowCount(0, now);
  now = 102;
  // 250 records in 2 seconds give 125 a second, and the remaining 750 take 6 seconds: "0:06".
  progress.ShowCount(250, now);  // 125 records/s, 750 to go
  progress.AppendLogLine("Record 260 not added error: 2");
  now = 104;
  // 500 records in 4 seconds are again 125 a second, with 500 to go: "0:04". The log line has
  // wiped the earlier progress line, yet this draw starts with the clear sequence too, as each
  // draw does.
  progress.ShowCount(500, now);
  progress.AppendLogLine("DONE converting Bills...");
  // The log line before has already cleared the progress line, so no escape sequence comes before
  // "Done".
  progress.Finish(2, 3);
  EXPECT_EQ(out.str(),
            "Converting Bills...\n"
            "\r\x1b[KBill (B.FAC): 0 of 1000 records"
            "\r\x1b[KBill (B.FAC): 250 of 1000 records, 125 records/s, 0:06 left"
            "\r\x1b[KRecord 260 not added error: 2\n"
            "\r\x1b[KBill (B.FAC): 500 of 1000 records, 125 records/s, 0:04 left"
            "\r\x1b[KDONE converting Bills...\nDone: 2 of 3 folders converted\n");
}

// A table converted side by side is shown once its turn comes, perhaps long
// after it was done: its rate and time left are those of its own start and
// counts, not of the moment it is shown.
TEST(TerminalProgressTest, RateIsTimedFromTheTablesOwnStart) {
  std::ostringstream out, err;
  // The redraw clock starts at 500 while the table's own times start at 10. Mixing the two would
  // give a rate of about 2 records a second instead of 125.
  double now = 500;
  TerminalProgress progress(out, err, /*showProgress=*/true, 100, [&now] { return now; });
  progress.StartTable("/data", "Bill", 1000, 10);
  progress.ShowCount(0, 10.01);
  now = 501;
  // 1000 records between 10 and 18 are 125 a second. Nothing remains, which shows as "0:00 left".
  progress.ShowCount(1000, 18);
  now = 502;
  progress.StartTable("/data", "Patient", 400, 20);
  // The new start time takes effect at once: 200 records between 20 and 22 are 100 a second, so
  // the other 200 need 2 seconds.
  progress.ShowCount(200, 22);
  EXPECT_EQ(out.str(),
            "\r\x1b[KBill (data): 0 of 1000 records"
            "\r\x1b[KBill (data): 1000 of 1000 records, 125 records/s, 0:00 left"
            "\r\x1b[KPatient (data): 200 of 400 records, 100 records/s, 0:02 left");
}

// A count comes every 50 records, thousands a second; the line is redrawn
// at most once in kRedrawSeconds of the terminal's clock, also after a log
// line cleared it. (Steps of 1/64 s are exact in binary.)
TEST(TerminalProgressTest, ProgressLineIsRedrawnAtMostTenTimesASecond) {
  std::ostringstream out, err;
  double now = 0;
  TerminalProgress progress(out, err, /*showProgress=*/true, 80, [&now] { return now; });
  progress.StartTable("/data", "Bill", 100000, 0);
  std::vector<int> drawnAt;
  for (int step = 0; step < 128; ++step) {
    now = step / 64.0;
    // A count that is not drawn writes no byte, so a grown output marks a redraw.
    const std::size_t before = out.str().size();
    progress.ShowCount(step * 50, now);
    if (out.str().size() != before) drawnAt.push_back(step);
  }
  // Every seventh step (0.109 s): 10 in each second.
  EXPECT_EQ(drawnAt,
            (std::vector<int>{0, 7, 14, 21, 28, 35, 42, 49, 56, 63, 70, 77, 84, 91, 98, 105, 112, 119, 126}));

  std::ostringstream out2;
  // A new object has no redraw time yet, so its first count is drawn even though the clock is set
  // back to 0 here.
  TerminalProgress after(out2, err, /*showProgress=*/true, 80, [&now] { return now; });
  after.StartTable("/data", "Bill", 1000, 0);
  now = 0;
  after.ShowCount(0, now);
  now = 0.0625;
  after.AppendLogLine("Record 7 not added error: 2");
  // Only 0.0625 s after the last redraw. Clearing the line does not reset the redraw time, so a
  // busy log cannot make the line flicker.
  after.ShowCount(50, now);  // too soon: the line stays away
  now = 0.125;
  // 100 records in 0.125 s are 800 a second; the remaining 900 need 1.125 s, which rounds to
  // "0:01".
  after.ShowCount(100, now);
  EXPECT_EQ(out2.str(),
            "\r\x1b[KBill (data): 0 of 1000 records"
            "\r\x1b[KRecord 7 not added error: 2\n"
            "\r\x1b[KBill (data): 100 of 1000 records, 800 records/s, 0:01 left");
}

TEST(TerminalProgressTest, ProgressLineIsCutToTheTerminalWidthAndAbsentOffATerminal) {
  std::ostringstream out, err;
  TerminalProgress narrow(out, err, /*showProgress=*/true, 20, [] { return 0.0; });
  narrow.StartTable("/data", "AppointmentArchive", 123456, 0);
  // 20 columns leave room for 19 characters: the 18 letters of the table's name and the space
  // after it.
  EXPECT_EQ(narrow.ProgressLine(50, 0), "AppointmentArchive ");
  EXPECT_EQ(narrow.ProgressLine(50, 0).size(), 19u);

  // Writes to the same stream as the narrow one above, which was only asked for its line and so
  // has printed nothing.
  TerminalProgress plain(out, err, /*showProgress=*/false);
  plain.StartTable("/data", "Bill", 1000, 0);
  plain.ShowCount(50, 0);
  plain.AppendLogLine("DONE converting Bills...");
  plain.ShowMessageBox("IMPORT FAILED");
  plain.Finish(1, 1);
  EXPECT_EQ(out.str(), "DONE converting Bills...\nDone: 1 of 1 folder converted\n");
  EXPECT_EQ(err.str(), "IMPORT FAILED\n");
}

// Pins down how arguments and display together choose the front-end, what the usage errors say,
// and which values are read from accepted arguments.
TEST(CommandLineTest, ChoosesTheFrontEnd) {
  struct Case {
    std::vector<std::string_view> args;
    bool display;
    FrontEnd expected;
  };
  // --console forces the terminal, while --jobs and --memory leave the choice to the display. Help
  // and version are accepted alone, with or without a display. A repeated option, a missing or bad
  // value, an unknown word or a folder is a usage error. Case matters for the short forms: -V is
  // the version, -v is refused.
  const Case cases[] = {
      {{}, true, FrontEnd::kDialog},
      {{}, false, FrontEnd::kTerminal},
      {{"--console"}, true, FrontEnd::kTerminal},
      {{"--help"}, true, FrontEnd::kHelp},
      {{"--version"}, false, FrontEnd::kVersion},
      {{"--verbose"}, true, FrontEnd::kUsageError},
      {{"-h"}, true, FrontEnd::kHelp},
      {{"-V"}, false, FrontEnd::kVersion},
      {{"-v"}, true, FrontEnd::kUsageError},
      {{""}, true, FrontEnd::kUsageError},
      {{"--console", "--console"}, true, FrontEnd::kUsageError},
      {{"/some/folder"}, false, FrontEnd::kUsageError},
      {{"--console", "--jobs", "4"}, true, FrontEnd::kTerminal},
      {{"--jobs=1", "--console"}, true, FrontEnd::kTerminal},
      {{"--jobs", "3"}, false, FrontEnd::kTerminal},
      {{"--jobs", "3"}, true, FrontEnd::kDialog},
      {{"--console", "--jobs"}, true, FrontEnd::kUsageError},
      {{"--console", "--jobs", "0"}, true, FrontEnd::kUsageError},
      {{"--console", "--jobs", "257"}, true, FrontEnd::kUsageError},
      {{"--console", "--jobs", "-2"}, true, FrontEnd::kUsageError},
      {{"--console", "--jobs", "2x"}, true, FrontEnd::kUsageError},
      {{"--jobs", "2", "--jobs", "2"}, true, FrontEnd::kUsageError},
      {{"--jobs", "2", "--help"}, true, FrontEnd::kUsageError},
      {{"--console", "--memory", "64M"}, true, FrontEnd::kTerminal},
      {{"--memory=2G", "--jobs", "4"}, true, FrontEnd::kDialog},
      {{"--console", "--memory"}, true, FrontEnd::kUsageError},
      {{"--console", "--memory", "64X"}, true, FrontEnd::kUsageError},
      {{"--memory", "64M", "--memory", "64M"}, true, FrontEnd::kUsageError},
      {{"--memory", "64M", "--version"}, true, FrontEnd::kUsageError},
  };
  for (const Case& c : cases) {
    // The message names the first argument and the display, as the table's rows have no names of
    // their own.
    EXPECT_EQ(ChooseFrontEnd(c.args, c.display), c.expected)
        << (c.args.empty() ? "(none)" : c.args.front()) << " display=" << c.display;
  }
  const std::vector<std::string_view> one = {"--recurse"};
  EXPECT_EQ(UsageErrorText(one), "unknown argument \"--recurse\"");
  const std::vector<std::string_view> two = {"--console", "x"};
  // With several arguments and one of them unknown, the text counts and quotes them all instead of
  // picking out the unknown one.
  EXPECT_EQ(UsageErrorText(two), "one argument at most, not 2: \"--console\" \"x\"");

  // How many tables convert side by side.
  const std::vector<std::string_view> four = {"--console", "--jobs", "4"};
  // The value may follow as an argument of its own or after "=". The "=" case below also takes the
  // upper limit, 256.
  EXPECT_EQ(ChosenJobs(four), 4);
  const std::vector<std::string_view> joined = {"--jobs=256"};
  EXPECT_EQ(ChosenJobs(joined), 256);
  const std::vector<std::string_view> none = {"--console"};
  // Without --jobs the answer is nullopt, not a number, so a caller can tell that no choice was
  // made.
  EXPECT_EQ(ChosenJobs(none), std::nullopt);
  const std::vector<std::string_view> zero = {"--console", "--jobs", "0"};
  EXPECT_EQ(UsageErrorText(zero), "--jobs needs a whole number from 1 to 256, not \"0\"");
  const std::vector<std::string_view> missing = {"--console", "--jobs"};
  // A missing value is reported like a bad one, with an empty text between the quotes.
  EXPECT_EQ(UsageErrorText(missing), "--jobs needs a whole number from 1 to 256, not \"\"");
  const std::vector<std::string_view> help = {"--jobs", "2", "-h"};
  // The option is quoted as it was typed, "-h" and not "--help".
  EXPECT_EQ(UsageErrorText(help), "--jobs cannot go with \"-h\"");

  // The memory of the caches.
  const std::vector<std::string_view> memory = {"--console", "--memory", "64M"};
  // 64 shifted left by 20 bits is 67,108,864 bytes.
  EXPECT_EQ(ChosenMemory(memory), std::size_t{64} << 20);
  EXPECT_EQ(ChosenMemory(none), std::nullopt);
  const std::vector<std::string_view> badSize = {"--memory=0.5G"};
  EXPECT_EQ(UsageErrorText(badSize),
            "--memory needs a size from 64K to 1T such as 64M, 2G, 512K or a number of bytes, not \"0.5G\"");
  const std::vector<std::string_view> twice = {"--memory=1G", "--memory", "2G"};
  // The two spellings count as one option: "--memory=1G" followed by "--memory 2G" is a
  // repetition, even with different sizes.
  EXPECT_EQ(UsageErrorText(twice), "--memory given twice");
  const std::vector<std::string_view> withHelp = {"--memory", "1G", "--help"};
  EXPECT_EQ(UsageErrorText(withHelp), "--memory cannot go with \"--help\"");
}

// Covers the limits from both sides, the suffixes in both cases, and the forms that are refused:
// signs, spaces, fractions, hexadecimal, a longer suffix, or a suffix alone.
TEST(CommandLineTest, ReadsMemorySizes) {
  // Each unit is 1024 times the one before. The limits apply to the size in bytes, so "1024G"
  // passes as exactly 1 TiB and "65535" fails by one byte.
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10, kTiB = kGiB << 10;
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> bytes;
  } cases[] = {
      {"64M", 64 * kMiB},     {"64m", 64 * kMiB},
      {"2G", 2 * kGiB},       {"512K", 512 * kKiB},
      {"1048576", kMiB},                                // plain bytes
      {"65536", 64 * kKiB},                             // the least
      {"64K", 64 * kKiB},     {"1T", kTiB},             // the most
      {"1024G", kTiB},        {"65535", std::nullopt},  // below 64 KiB
      {"63K", std::nullopt},  {"0", std::nullopt},
      {"0M", std::nullopt},   {"1025G", std::nullopt},            // above 1 TiB
      {"2T", std::nullopt},   {"99999999999999T", std::nullopt},  // would overflow
      {"", std::nullopt},     {"M", std::nullopt},
      {"64MB", std::nullopt}, {"64 M", std::nullopt},
      {"-64M", std::nullopt}, {"+64M", std::nullopt},
      {"1.5G", std::nullopt}, {"0x100000", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<std::size_t> got = ParseMemorySize(c.text);
    EXPECT_EQ(got.has_value(), c.bytes.has_value()) << c.text;
    // The values are compared only when both exist, since reading an empty optional is undefined.
    if (got && c.bytes) {
      EXPECT_EQ(*got, *c.bytes) << c.text;
    }
  }
}

#ifdef DB2CONVERT_PATH

// exitCode stays -1 when the child could not be started or was ended by a signal, so neither can
// pass for a normal exit.
struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

// Runs the built db2convert in `folder` with `arguments` and the environment
// `env` ("NAME=value" entries; the sanitizer settings are passed on).
Outcome RunDb2convert(const fs::path& folder, const fs::path& scratch, std::vector<std::string> arguments,
                      std::vector<std::string> env) {
  // The child gets just the entries in env and these four. DISPLAY or WAYLAND_DISPLAY of the
  // machine running the tests is not passed on, so the front-end chosen does not depend on it.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  const std::string outPath = (scratch / "stdout.txt").string();
  const std::string errPath = (scratch / "stderr.txt").string();
  std::vector<std::string> argvStrings = {DB2CONVERT_PATH};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  // The pointers point into argvStrings and env, so neither vector may change between here and
  // execve. Both arrays end with a null pointer, as execve requires.
  std::vector<char*> argv, envp;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  Outcome outcome;
  const pid_t child = fork();
  if (child == 0) {
    // Opened before the chdir, so a relative path would still be taken from the test's own folder.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit skips the exit handlers and the stdio buffers copied from the test process, whose text
    // would otherwise be printed twice. 127 is none of the codes 0, 1 and 2 that the tests expect
    // from the program.
    if (out < 0 || err < 0 || chdir(folder.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  }
  // Read after the child has been waited for, so both files are complete. A later run in the same
  // scratch folder overwrites them, but the text is already in outcome.
  outcome.out = app_test::ReadFile(outPath);
  outcome.err = app_test::ReadFile(errPath);
  return outcome;
}

// Runs the built db2convert --console in `folder` with stdout and stderr on
// a pseudo-terminal; answers everything it printed.
Outcome RunDb2convertOnATerminal(const fs::path& folder) {
  std::vector<std::string> env = {"COLUMNS=100"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<std::string> argvStrings = {DB2CONVERT_PATH, "--console"};
  std::vector<char*> argv, envp;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The window is 100 columns wide, the same as COLUMNS above, so the two cannot disagree about
  // where the progress line is cut.
  struct winsize size {};
  size.ws_col = 100;
  size.ws_row = 30;
  int master = -1;
  Outcome outcome;
  // The child gets the new terminal as stdin, stdout and stderr, and the parent gets the other end
  // in master.
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (child < 0) return outcome;
  char buffer[4096];
  // Reads until the terminal closes and only then waits for the child. Waiting first could block
  // for ever, as the child stops writing once the terminal's buffer is full.
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      outcome.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal that interrupts the read is not the end of the output, so the read is tried
      // again.
      continue;
    } else {
      break;  // EIO once the child has closed the terminal
    }
  }
  close(master);
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  return outcome;
}

// Gives each test a scratch folder and an unconverted tree in it. A run converts the tables it
// finds, so a test that needs a second first run makes another tree under another name.
class Db2convertTest : public ::testing::Test {
 protected:
  void SetUp() override { tree_ = MakeTree("practice"); }

  // A practice folder tree under the scratch folder: facility folders
  // "B.FAC" (with "C.FAC" inside) and "a.fac", and a plain file "X.FAC".
  // Every folder gets the tables of the shared old-practice fixture.
  fs::path MakeTree(const std::string& name) {
    const fs::path tree = scratch_.path() / name;
    fs::create_directories(tree / "B.FAC" / "C.FAC");
    fs::create_directories(tree / "a.fac");
    std::ofstream(tree / "X.FAC") << "not a folder";
    const fs::path fixture = fs::path(DB2_FIXTURES_DIR) / "old-practice";
    // The tables go into these three folders. C.FAC stays empty and X.FAC is a plain file, and the
    // tests expect neither among the folders of a run.
    for (const fs::path& folder : {tree, tree / "a.fac", tree / "B.FAC"}) {
      for (const auto& entry : fs::directory_iterator(fixture)) {
        const std::string ext = entry.path().extension().string();
        // Takes only table files, so anything else in the fixture folder stays out of the trees.
        if (entry.is_regular_file() && (ext == ".dat" || ext == ".idx"))
          fs::copy_file(entry.path(), folder / entry.path().filename());
      }
    }
    return tree;
  }

  // `text` without its last line (the one that says how many folders
  // converted, which is not in the log file).
  static std::string WithoutLastLine(const std::string& text) {
    // The search starts before the final line break, so it finds the one that ends the line before
    // the last. "a\nb\n" gives "a\n", and a text of one line gives an empty string.
    const std::size_t end = text.empty() ? std::string::npos : text.rfind('\n', text.size() - 2);
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
  }

  app_test::TempFolder scratch_;
  fs::path tree_;
};

TEST_F(Db2convertTest, ConsoleRunWalksTheFacilityFoldersAndEndsWithDone) {
  // --console with a display, and no argument without one; each run on a
  // tree of its own, since the first run converts its tables.
  const fs::path second = MakeTree("practice2");
  // Both runs have ended before the loop body starts, and each pair carries its own output, so
  // sharing one scratch folder does no harm.
  for (const auto& [tree, run] :
       {std::pair{tree_, RunDb2convert(tree_, scratch_.path(), {"--console"}, {"DISPLAY=:99"})},
        std::pair{second, RunDb2convert(second, scratch_.path(), {}, {})}}) {
    const std::string r = tree.string();
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = Lines(run.out);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("Current data path:", 0) != 0) continue;
      paths.push_back(lines[i].substr(std::string("Current data path:").size()));
      // Holds for the first folder too: the log has to open with an empty line.
      EXPECT_TRUE(i > 0 && lines[i - 1].empty()) << "no empty line before " << lines[i];
    }
    // a.fac comes before B.FAC, the reverse of plain byte order, where capitals sort first. C.FAC
    // and X.FAC must not appear.
    EXPECT_EQ(paths, (std::vector<std::string>{r, r + "/a.fac", r + "/B.FAC"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Done: 3 of 3 folders converted");
  }
}

// The output read into a pager that is quit after the first line (as
// "db2convert --console | head -1" does): the run goes on to its end, and
// its log file has every line.
TEST_F(Db2convertTest, OutputWhoseReaderHasGoneLeavesTheRunGoingToItsEnd) {
  // Built before the fork, so that the child has little left to do before execv.
  std::vector<std::string> argvStrings = {DB2CONVERT_PATH, "--console"};
  std::vector<char*> argv;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child must not keep a reading end itself: the pipe would then still have a reader after
    // the test closes its own, and the case under test would not arise.
    close(pipeEnds[0]);
    // Only stdout goes into the pipe; stderr stays that of the test.
    if (chdir(tree_.c_str()) != 0 || dup2(pipeEnds[1], 1) < 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With this end left open, the read below would wait for ever if the child ended without
  // printing anything.
  close(pipeEnds[1]);
  char first = 0;
  // Waiting for one byte makes sure the program has begun to print before its reader goes.
  EXPECT_EQ(read(pipeEnds[0], &first, 1), 1);
  // From here on the pipe has no reader: a write raises SIGPIPE, which ends a process by default,
  // or fails with EPIPE if the signal is ignored.
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Being ended by a signal is the failure this test looks for, so the message gives the signal's
  // number.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = app_test::ReadFile((tree_ / "DB2CONV.LOG").string());
  // The summary comes at the end of a run, so finding it in the log shows that the run got that
  // far without its reader.
  EXPECT_NE(log.find("Summary of the run:"), std::string::npos) << log;
  // No "_Patient.dat" and no journal may remain, as either would mean that a folder was left half
  // done.
  for (const fs::path& folder : {tree_, tree_ / "a.fac", tree_ / "B.FAC"}) {
    EXPECT_FALSE(fs::exists(folder / "_Patient.dat")) << folder;
    EXPECT_FALSE(fs::exists(folder / "DB2CONV.JNL")) << folder;
  }
}

TEST_F(Db2convertTest, DisplayThatCannotBeOpenedRunsOnTheTerminalAndSaysSo) {
  // An X display number no server has (no socket for it), and a Wayland
  // display with neither its server nor Qt's plugin for it.
  int number = 4000;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(number))) ++number;
  // The loop above has passed over the numbers that have a socket, so nothing should be listening
  // on this one.
  const std::string x = ":" + std::to_string(number);
  // A path that does not exist, used for both the authority file and the runtime folder, so that
  // no real session of the user is found through them.
  const std::string none = (scratch_.path() / "none").string();
  const struct {
    std::vector<std::string> env;
    std::string named;
  } cases[] = {
      {{"DISPLAY=" + x, "XAUTHORITY=" + none}, "DISPLAY=" + x},
      {{"WAYLAND_DISPLAY=db2-none", "XDG_SESSION_TYPE=wayland", "XDG_RUNTIME_DIR=" + none},
       "WAYLAND_DISPLAY=db2-none"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case needs unconverted tables, and the run before has converted its own.
    const fs::path tree = MakeTree("display" + std::to_string(i++));
    const Outcome run = RunDb2convert(tree, scratch_.path(), {}, c.env);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Compared whole: the note is all that may appear on stderr, and it names the variable that
    // was tried with its value.
    EXPECT_EQ(run.err, "db2convert: the display cannot be opened (" + c.named +
                           "); the progress is shown on the terminal, as with --console\n");
    EXPECT_NE(run.out.find("\nFolders converted: 3 of 3\n"), std::string::npos) << run.out;
    EXPECT_EQ(Lines(run.out).back(), "Done: 3 of 3 folders converted");
  }
}

TEST_F(Db2convertTest, ProgressLineOnlyOnATerminal) {
  // The two runs are compared line by line further down, so both must start from the same
  // unconverted tables.
  const fs::path second = MakeTree("practice2");
  const Outcome piped = RunDb2convert(tree_, scratch_.path(), {"--console"}, {});
  // Measured around the whole call, so the time is never shorter than the run and gives a fair
  // upper limit for the number of redraws.
  const auto started = std::chrono::steady_clock::now();
  const Outcome terminal = RunDb2convertOnATerminal(second);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(piped.exitCode, 0) << piped.out;
  EXPECT_EQ(terminal.exitCode, 0) << terminal.out;
  // Off a terminal: plain lines, nothing redrawn.
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
  EXPECT_EQ(piped.out.find(" records/s"), std::string::npos);
  // On a terminal: the progress line, first of the first table, cleared
  // before the log line that follows it, and redrawn at most 10 times a
  // second (of a run that took at most `seconds`).
  const std::string s = second.filename().string();
  EXPECT_NE(terminal.out.find("\r\x1b[KAccount (" + s + "): 0 of "), std::string::npos) << terminal.out;
  // A redraw is a piece after "\r\x1b[K" with no line break before the next
  // one; a log line that clears the progress line ends in one.
  int redrawn = 0;
  for (std::size_t at = terminal.out.find("\r\x1b[K"); at != std::string::npos;) {
    // The clear sequence is four characters long: a carriage return, the escape character, "[" and
    // "K".
    const std::size_t next = terminal.out.find("\r\x1b[K", at + 4);
    // For the last piece next is npos, and the length computed from it is far too large; substr
    // cuts it at the end of the text.
    const std::string_view piece = std::string_view(terminal.out).substr(at + 4, next - at - 4);
    redrawn += piece.find('\n') == std::string_view::npos ? 1 : 0;
    at = next;
  }
  EXPECT_GE(redrawn, 1);
  // A run of 2 seconds has room for 20 redraws at 0.1 s apart, plus one for the first, which waits
  // for nothing.
  EXPECT_LE(redrawn, static_cast<int>(seconds / TerminalProgress::kRedrawSeconds) + 1) << seconds << " s";
  const std::size_t done = terminal.out.find("\r\x1b[KDONE converting accounts...");
  ASSERT_NE(done, std::string::npos);
  // Searches backwards from the line that ends the table, so the progress line must have been
  // drawn before it.
  EXPECT_NE(terminal.out.rfind("Account (", done), std::string::npos);
  // The same log lines, in the same order.
  std::string shown = terminal.out;
  // Does what the terminal would do: each clear sequence is removed together with the text before
  // it on its line. "Account (x): 0 of 5", a clear and "DONE" leave just "DONE". The loop ends
  // when no sequence is left.
  for (std::size_t at; (at = shown.find("\r\x1b[K")) != std::string::npos;) {
    const std::size_t lineStart = shown.rfind('\n', at) == std::string::npos ? 0 : shown.rfind('\n', at) + 1;
    shown.erase(lineStart, at + 4 - lineStart);
  }
  // A terminal turns each "\n" written to it into "\r\n"; this turns them back to compare with the
  // piped output.
  for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.replace(at, 2, "\n");
  std::string expected = piped.out;
  // The two runs' backup folders are named by their start times.
  for (std::string* out : {&shown, &expected}) {
    for (std::size_t at = out->find("DB2BACKUP/"); at != std::string::npos;
         at = out->find("DB2BACKUP/", at + 1)) {
      // 10 is the length of "DB2BACKUP/", and the 15 characters after it are the start time. Both
      // texts get the same placeholder.
      out->replace(at + 10, 15, "<stamp>");
    }
  }
  const std::string r = tree_.string();
  // The second path begins with the first ("practice2" and "practice"), so the search has to go on
  // behind the replaced text. Starting at the same place again would match for ever and add a "2"
  // each time.
  for (std::size_t at = expected.find(r); at != std::string::npos;
       at = expected.find(r, at + second.string().size())) {
    expected.replace(at, r.size(), second.string());
  }
  EXPECT_EQ(shown, expected);
}

// Two missing files with different results: without its index the appointment archive of a.fac is
// skipped and the folder still converts, while B.FAC fails as a whole without Condition.dat. The
// expected summary is then built from counts taken from the log lines.
TEST_F(Db2convertTest, ErrorLinesAreFollowedByTheirCauseAndTheRunEndsWithItsSummary) {
  fs::remove(tree_ / "a.fac" / "AppointmentArchive.idx");
  fs::remove(tree_ / "B.FAC" / "Condition.dat");
  const Outcome run = RunDb2convert(tree_, scratch_.path(), {"--console", "--memory", "48M"}, {});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  const std::string r = tree_.string();
  EXPECT_NE(run.out.find("\nConverting Appointment Archive...\nOpenIFile failed error: 12\n"
                         "  AppointmentArchive.idx: the file does not exist\nConverting Bills...\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nConverting Conditions...\nOpenIFile failed error: 12\n"
                         "  Condition.dat: the file does not exist\n"),
            std::string::npos)
      << run.out;
  // Counted for the converted folders only (B.FAC, the last, failed), per
  // table, in the order the tables convert.
  const std::string converted = run.out.substr(0, run.out.find("Current data path:" + r + "/B.FAC\n"));
  int refused = 0;
  int mismatched = 0;
  std::string refusedLines;
  std::string mismatchedLines;
  for (const std::string& folder : {r, r + "/a.fac"}) {
    const std::size_t from = converted.find("Current data path:" + folder + "\n");
    ASSERT_NE(from, std::string::npos) << folder;
    // a.fac is the last folder in the cut text, so no further heading is found; the length is then
    // too large and substr stops at the end.
    const std::string section = converted.substr(from, converted.find("Current data path:", from + 1) - from);
    std::string refusedLine;
    std::string mismatchedLine;
    for (const TableDefinition* d : AllTableDefinitions()) {
      // The line breaks on both sides make this match a whole line, so a message that merely
      // begins another one is not taken for it.
      const std::size_t start = section.find(std::string("\n") + d->startMessage + "\n");
      if (start == std::string::npos) continue;
      // A table's lines run from its start message to the next line that begins with "Converting
      // ".
      const std::string lines = section.substr(start, section.find("\nConverting ", start + 1) - start);
      // Counts both kinds of line in one pass, each with its own total over all folders and its
      // own line for this folder.
      for (auto [what, total, line] :
           {std::tuple{" not added error: ", &refused, &refusedLine},
            std::tuple{" does not match its old index ", &mismatched, &mismatchedLine}}) {
        int n = 0;
        for (std::size_t at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++n;
        *total += n;
        // Builds a line such as "  /data: Bill 2, Patient 1": the folder stands before the first
        // table with a count, and tables without any are left out.
        if (n != 0)
          *line += (line->empty() ? "  " + folder + ": " : ", ") + d->table + " " + std::to_string(n);
      }
    }
    if (!refusedLine.empty()) refusedLines += refusedLine + "\n";
    if (!mismatchedLine.empty()) mismatchedLines += mismatchedLine + "\n";
  }
  // Makes sure the fixture has refused records at all, or the counting above would prove nothing.
  EXPECT_GT(refused, 0);
  // The converted folders keep their old tables under the run's start
  // time; the archive skipped for its missing index keeps its data file in
  // place, and the failed folder moves nothing.
  std::vector<std::string> stamps;
  for (const auto& entry : fs::directory_iterator(tree_ / "DB2BACKUP")) {
    stamps.push_back(entry.path().filename().string());
  }
  // One entry means one start time, and the same name is then looked for in a.fac: a run uses one
  // stamp for all its folders.
  ASSERT_EQ(stamps.size(), 1u);
  const std::string kept = "DB2BACKUP/" + stamps[0];
  EXPECT_TRUE(fs::exists(tree_ / "a.fac" / kept / "Patient.idx"));
  EXPECT_TRUE(fs::exists(tree_ / "a.fac" / "AppointmentArchive.dat"));
  EXPECT_FALSE(fs::exists(tree_ / "a.fac" / kept / "AppointmentArchive.dat"));
  EXPECT_FALSE(fs::exists(tree_ / "B.FAC" / "DB2BACKUP"));
  const std::size_t summary = run.out.find("\n\nSummary of the run:\n");
  ASSERT_NE(summary, std::string::npos) << run.out;
  // Skips the two line breaks found with the heading and compares everything to the end of the
  // output, so an extra or missing line fails too.
  EXPECT_EQ(run.out.substr(summary + 2),
            "Summary of the run:\n"
            "Folders converted: 2 of 3\n"
            "  converted: " +
                r +
                "\n"
                "  converted: " +
                r +
                "/a.fac\n"
                "  NOT converted: " +
                r +
                "/B.FAC: OpenIFile failed error: 12 "
                "(Condition.dat: the file does not exist)\n"
                "Records refused (left out of the new tables, see the lines \"not added error\"): " +
                std::to_string(refused) + "\n" + refusedLines +
                "Records that did not match their old index: " + std::to_string(mismatched) + "\n" +
                mismatchedLines + "Skipped (its old files could not be opened): AppointmentArchive in " + r +
                "/a.fac\n"
                "Old tables kept in " +
                r + "/" + kept +
                "\n"
                "Old tables kept in " +
                r + "/a.fac/" + kept +
                "\n"
                "Memory for the block caches: 48 MiB (as given with --memory)\n"
                "Log file: " +
                r +
                "/DB2CONV.LOG\n"
                "Done: 2 of 3 folders converted\n");

  // The log file: its first line, then every line shown, the run before
  // kept above it.
  const std::string log = app_test::ReadFile(tree_ / "DB2CONV.LOG");
  const std::size_t first = log.find('\n');
  ASSERT_NE(first, std::string::npos);
  // What comes before the program's name in the first line varies from run to run, so only the end
  // of the line is checked.
  EXPECT_TRUE(log.substr(0, first).ends_with(" " + std::string(ProgramAndVersion()))) << log;
  EXPECT_EQ(log.substr(first + 1), WithoutLastLine(run.out));
  // The exit code is not checked here: the tree is partly converted by now, and what matters is
  // that the log grows.
  const Outcome again = RunDb2convert(tree_, scratch_.path(), {"--console"}, {});
  const std::string both = app_test::ReadFile(tree_ / "DB2CONV.LOG");
  EXPECT_EQ(both.substr(0, log.size()), log);
  // The new part starts at log.size(). Its own first line is skipped by the length of the earlier
  // one, which works because both have the same form and length.
  EXPECT_EQ(both.substr(log.size() + first + 1), WithoutLastLine(again.out));
}

TEST_F(Db2convertTest, LogFileThatCannotBeWrittenIsReportedAndTheRunGoesOn) {
  // A folder cannot be opened as a file for writing, whatever rights the user running the test
  // has.
  fs::create_directory(tree_ / "DB2CONV.LOG");  // a folder in its place
  const Outcome run = RunDb2convert(tree_, scratch_.path(), {"--console"}, {});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  // rfind with position 0 can match only at the very start, so the complaint has to be the first
  // thing printed.
  EXPECT_EQ(run.out.rfind("Cannot write the log file " + tree_.string() + "/DB2CONV.LOG: ", 0), 0u)
      << run.out;
  EXPECT_NE(run.out.find("\nLog file: none could be written\nDone: 3 of 3 folders converted\n"),
            std::string::npos)
      << run.out;
}

TEST_F(Db2convertTest, FolderWithoutTablesFailsWithImportFailedAndExitCodeOne) {
  const fs::path empty = scratch_.path() / "empty";
  fs::create_directories(empty / "A.FAC");
  const Outcome run = RunDb2convert(empty, scratch_.path(), {"--console"}, {});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "IMPORT FAILED\n");
  // The top folder fails for want of tables, and the run ends there: A.FAC is not visited, and the
  // last line counts one folder.
  EXPECT_EQ(run.out.find("A.FAC"), std::string::npos);
  EXPECT_EQ(Lines(run.out).back(), "Done: 0 of 1 folder converted");
}

TEST_F(Db2convertTest, HelpVersionAndUnknownArguments) {
  const Outcome help = RunDb2convert(tree_, scratch_.path(), {"--help"}, {});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out, UsageText());
  const Outcome version = RunDb2convert(tree_, scratch_.path(), {"--version"}, {});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, VersionText());
  EXPECT_EQ(version.out.rfind("db2convert ", 0), 0u);
  for (const char* shortForm : {"-h", "-V"}) {
    const Outcome run = RunDb2convert(tree_, scratch_.path(), {shortForm}, {});
    EXPECT_EQ(run.exitCode, 0);
    // The comparison with a std::string compares characters; two char pointers would be compared
    // by address.
    EXPECT_EQ(run.out, shortForm == std::string("-h") ? help.out : version.out);
  }
  const Outcome bad = RunDb2convert(tree_, scratch_.path(), {"--recurse"}, {});
  // Exit code 2 tells a usage error from a conversion that failed, which gives 1.
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("db2convert: unknown argument \"--recurse\"\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find(UsageText()), std::string::npos);
  // No log file means the arguments were refused before the run touched the folder.
  EXPECT_FALSE(fs::exists(tree_ / "DB2CONV.LOG"));
  // A bad value is refused in the same way even next to a valid --console: nothing on stdout, and
  // no run.
  const Outcome badMemory = RunDb2convert(tree_, scratch_.path(), {"--console", "--memory", "lots"}, {});
  EXPECT_EQ(badMemory.exitCode, 2);
  EXPECT_EQ(badMemory.out, "");
  EXPECT_EQ(badMemory.err.rfind("db2convert: --memory needs a size from 64K to 1T such as 64M, 2G, 512K or "
                                "a number of bytes, not \"lots\"\n",
                                0),
            0u)
      << badMemory.err;
  EXPECT_FALSE(fs::exists(tree_ / "DB2CONV.LOG"));
}

#endif  // DB2CONVERT_PATH

}  // namespace
