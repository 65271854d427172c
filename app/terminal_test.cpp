#include "app/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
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

TEST(TerminalProgressTest, PrintsLinesAsLoggedAndBoxesOnStderr) {
  std::ostringstream out, err;
  TerminalProgress progress(out, err, /*showCounter=*/false);
  progress.AppendLogLine("\r\nCurrent data path:/data");
  progress.AppendLogLine("\r\n");
  progress.AppendLogLine("Converting accounts...");
  progress.ShowCount(50);
  progress.ShowErrorBox("ISAM Error", "ISAM initialization error: 46");
  progress.ShowMessageBox("IMPORT FAILED");
  progress.Finish();
  EXPECT_EQ(out.str(), "\nCurrent data path:/data\n\n\nConverting accounts...\nDone!\n");
  EXPECT_EQ(err.str(), "ISAM Error: ISAM initialization error: 46\nIMPORT FAILED\n");
}

TEST(TerminalProgressTest, ProgressLineIsRedrawnInPlaceAndClearedBeforeEachLogLine) {
  std::ostringstream out, err;
  double now = 100;
  TerminalProgress progress(out, err, /*showProgress=*/true, 80, [&now] { return now; });
  progress.AppendLogLine("Converting Bills...");
  progress.StartTable("/data/B.FAC", "Bill", 1000);
  progress.ShowCount(0);
  now = 102;
  progress.ShowCount(250);  // 125 records/s, 750 to go
  progress.AppendLogLine("Record 260 not added error: 2");
  now = 104;
  progress.ShowCount(500);
  progress.AppendLogLine("DONE converting Bills...");
  progress.Finish();
  EXPECT_EQ(out.str(),
            "Converting Bills...\n"
            "\r\x1b[KBill (B.FAC): 0 of 1000 records"
            "\r\x1b[KBill (B.FAC): 250 of 1000 records, 125 records/s, 0:06 left"
            "\r\x1b[KRecord 260 not added error: 2\n"
            "\r\x1b[KBill (B.FAC): 500 of 1000 records, 125 records/s, 0:04 left"
            "\r\x1b[KDONE converting Bills...\nDone!\n");
}

TEST(TerminalProgressTest, ProgressLineIsCutToTheTerminalWidthAndAbsentOffATerminal) {
  std::ostringstream out, err;
  TerminalProgress narrow(out, err, /*showProgress=*/true, 20, [] { return 0.0; });
  narrow.StartTable("/data", "AppointmentArchive", 123456);
  EXPECT_EQ(narrow.ProgressLine(50, 0), "AppointmentArchive ");
  EXPECT_EQ(narrow.ProgressLine(50, 0).size(), 19u);

  TerminalProgress plain(out, err, /*showProgress=*/false);
  plain.StartTable("/data", "Bill", 1000);
  plain.ShowCount(50);
  plain.AppendLogLine("DONE converting Bills...");
  plain.ShowMessageBox("IMPORT FAILED");
  plain.Finish();
  EXPECT_EQ(out.str(), "DONE converting Bills...\nDone!\n");
  EXPECT_EQ(err.str(), "IMPORT FAILED\n");
}

TEST(CommandLineTest, ChoosesTheFrontEnd) {
  struct Case {
    std::vector<std::string_view> args;
    bool display;
    FrontEnd expected;
  };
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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseFrontEnd(c.args, c.display), c.expected)
        << (c.args.empty() ? "(none)" : c.args.front()) << " display=" << c.display;
  }
  const std::vector<std::string_view> one = {"--recurse"};
  EXPECT_EQ(UsageErrorText(one), "unknown argument \"--recurse\"");
  const std::vector<std::string_view> two = {"--console", "x"};
  EXPECT_EQ(UsageErrorText(two), "one argument at most, not 2: \"--console\" \"x\"");

  // How many tables convert side by side.
  const std::vector<std::string_view> four = {"--console", "--jobs", "4"};
  EXPECT_EQ(ChosenJobs(four), 4);
  const std::vector<std::string_view> joined = {"--jobs=256"};
  EXPECT_EQ(ChosenJobs(joined), 256);
  const std::vector<std::string_view> none = {"--console"};
  EXPECT_EQ(ChosenJobs(none), std::nullopt);
  const std::vector<std::string_view> zero = {"--console", "--jobs", "0"};
  EXPECT_EQ(UsageErrorText(zero), "--jobs needs a whole number from 1 to 256, not \"0\"");
  const std::vector<std::string_view> missing = {"--console", "--jobs"};
  EXPECT_EQ(UsageErrorText(missing), "--jobs needs a whole number from 1 to 256, not \"\"");
  const std::vector<std::string_view> help = {"--jobs", "2", "-h"};
  EXPECT_EQ(UsageErrorText(help), "--jobs cannot go with \"-h\"");
}

#ifdef DB2CONVERT_PATH

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

// Runs the built db2convert in `folder` with `arguments` and the environment
// `env` ("NAME=value" entries; the sanitizer settings are passed on).
Outcome RunDb2convert(const fs::path& folder, const fs::path& scratch, std::vector<std::string> arguments,
                      std::vector<std::string> env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "PATH"}) {
    if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  const std::string outPath = (scratch / "stdout.txt").string();
  const std::string errPath = (scratch / "stderr.txt").string();
  std::vector<std::string> argvStrings = {DB2CONVERT_PATH};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  Outcome outcome;
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(folder.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  }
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
  struct winsize size {};
  size.ws_col = 100;
  size.ws_row = 30;
  int master = -1;
  Outcome outcome;
  const pid_t child = forkpty(&master, nullptr, nullptr, &size);
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (child < 0) return outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      outcome.out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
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
    for (const fs::path& folder : {tree, tree / "a.fac", tree / "B.FAC"}) {
      for (const auto& entry : fs::directory_iterator(fixture)) {
        const std::string ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".dat" || ext == ".idx"))
          fs::copy_file(entry.path(), folder / entry.path().filename());
      }
    }
    return tree;
  }

  // The lines of `text` (split at "\n").
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  app_test::TempFolder scratch_;
  fs::path tree_;
};

TEST_F(Db2convertTest, ConsoleRunWalksTheFacilityFoldersAndEndsWithDone) {
  // --console with a display, and no argument without one; each run on a
  // tree of its own, since the first run converts its tables.
  const fs::path second = MakeTree("practice2");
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
      EXPECT_TRUE(i > 0 && lines[i - 1].empty()) << "no empty line before " << lines[i];
    }
    EXPECT_EQ(paths, (std::vector<std::string>{r, r + "/a.fac", r + "/B.FAC"}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Done!");
  }
}

TEST_F(Db2convertTest, ProgressLineOnlyOnATerminal) {
  const fs::path second = MakeTree("practice2");
  const Outcome piped = RunDb2convert(tree_, scratch_.path(), {"--console"}, {});
  const Outcome terminal = RunDb2convertOnATerminal(second);
  EXPECT_EQ(piped.exitCode, 0) << piped.out;
  EXPECT_EQ(terminal.exitCode, 0) << terminal.out;
  // Off a terminal: plain lines, nothing redrawn.
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(piped.out.find('\r'), std::string::npos);
  EXPECT_EQ(piped.out.find(" records/s"), std::string::npos);
  // On a terminal: the progress line of each table, cleared before the log
  // line that follows it.
  const std::string s = second.filename().string();
  EXPECT_NE(terminal.out.find("\r\x1b[KAccount (" + s + "): 0 of "), std::string::npos) << terminal.out;
  EXPECT_NE(terminal.out.find("\r\x1b[KPatient (a.fac): 0 of "), std::string::npos);
  const std::size_t done = terminal.out.find("\r\x1b[KDONE converting accounts...");
  ASSERT_NE(done, std::string::npos);
  EXPECT_NE(terminal.out.rfind("Account (", done), std::string::npos);
  // The same log lines, in the same order.
  std::string shown = terminal.out;
  for (std::size_t at; (at = shown.find("\r\x1b[K")) != std::string::npos;) {
    const std::size_t lineStart = shown.rfind('\n', at) == std::string::npos ? 0 : shown.rfind('\n', at) + 1;
    shown.erase(lineStart, at + 4 - lineStart);
  }
  for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.replace(at, 2, "\n");
  std::string expected = piped.out;
  // The two runs' backup folders are named by their start times.
  for (std::string* out : {&shown, &expected}) {
    for (std::size_t at = out->find("DB2BACKUP/"); at != std::string::npos;
         at = out->find("DB2BACKUP/", at + 1)) {
      out->replace(at + 10, 15, "<stamp>");
    }
  }
  const std::string r = tree_.string();
  for (std::size_t at = expected.find(r); at != std::string::npos;
       at = expected.find(r, at + second.string().size())) {
    expected.replace(at, r.size(), second.string());
  }
  EXPECT_EQ(shown, expected);
}

TEST_F(Db2convertTest, ErrorLinesAreFollowedByTheirCauseAndTheRunEndsWithItsSummary) {
  fs::remove(tree_ / "a.fac" / "AppointmentArchive.idx");
  fs::remove(tree_ / "B.FAC" / "Condition.dat");
  const Outcome run = RunDb2convert(tree_, scratch_.path(), {"--console"}, {});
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
    const std::string section = converted.substr(from, converted.find("Current data path:", from + 1) - from);
    std::string refusedLine;
    std::string mismatchedLine;
    for (const TableDefinition* d : AllTableDefinitions()) {
      const std::size_t start = section.find(std::string("\n") + d->startMessage + "\n");
      if (start == std::string::npos) continue;
      const std::string lines = section.substr(start, section.find("\nConverting ", start + 1) - start);
      for (auto [what, total, line] :
           {std::tuple{" not added error: ", &refused, &refusedLine},
            std::tuple{" does not match its old index ", &mismatched, &mismatchedLine}}) {
        int n = 0;
        for (std::size_t at = lines.find(what); at != std::string::npos; at = lines.find(what, at + 1)) ++n;
        *total += n;
        if (n != 0)
          *line += (line->empty() ? "  " + folder + ": " : ", ") + d->table + " " + std::to_string(n);
      }
    }
    if (!refusedLine.empty()) refusedLines += refusedLine + "\n";
    if (!mismatchedLine.empty()) mismatchedLines += mismatchedLine + "\n";
  }
  EXPECT_GT(refused, 0);
  // The converted folders keep their old tables under the run's start
  // time; the archive skipped for its missing index keeps its data file in
  // place, and the failed folder moves nothing.
  std::vector<std::string> stamps;
  for (const auto& entry : fs::directory_iterator(tree_ / "DB2BACKUP")) {
    stamps.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(stamps.size(), 1u);
  const std::string kept = "DB2BACKUP/" + stamps[0];
  EXPECT_TRUE(fs::exists(tree_ / "a.fac" / kept / "Patient.idx"));
  EXPECT_TRUE(fs::exists(tree_ / "a.fac" / "AppointmentArchive.dat"));
  EXPECT_FALSE(fs::exists(tree_ / "a.fac" / kept / "AppointmentArchive.dat"));
  EXPECT_FALSE(fs::exists(tree_ / "B.FAC" / "DB2BACKUP"));
  const std::size_t summary = run.out.find("\n\nSummary of the run:\n");
  ASSERT_NE(summary, std::string::npos) << run.out;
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
                "Log file: " +
                r +
                "/DB2CONV.LOG\n"
                "Done!\n");

  // The log file: its first line, then every line shown, the run before
  // kept above it.
  const std::string log = app_test::ReadFile(tree_ / "DB2CONV.LOG");
  const std::size_t first = log.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_TRUE(log.substr(0, first).ends_with(" " + std::string(ProgramAndVersion()))) << log;
  EXPECT_EQ(log.substr(first + 1), run.out.substr(0, run.out.size() - 6));
  const Outcome again = RunDb2convert(tree_, scratch_.path(), {"--console"}, {});
  const std::string both = app_test::ReadFile(tree_ / "DB2CONV.LOG");
  EXPECT_EQ(both.substr(0, log.size()), log);
  EXPECT_EQ(both.substr(log.size() + first + 1), again.out.substr(0, again.out.size() - 6));
}

TEST_F(Db2convertTest, LogFileThatCannotBeWrittenIsReportedAndTheRunGoesOn) {
  fs::create_directory(tree_ / "DB2CONV.LOG");  // a folder in its place
  const Outcome run = RunDb2convert(tree_, scratch_.path(), {"--console"}, {});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out.rfind("Cannot write the log file " + tree_.string() + "/DB2CONV.LOG: ", 0), 0u)
      << run.out;
  EXPECT_NE(run.out.find("\nLog file: none could be written\nDone!\n"), std::string::npos) << run.out;
}

TEST_F(Db2convertTest, FolderWithoutTablesFailsWithImportFailedAndExitCodeOne) {
  const fs::path empty = scratch_.path() / "empty";
  fs::create_directories(empty / "A.FAC");
  const Outcome run = RunDb2convert(empty, scratch_.path(), {"--console"}, {});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "IMPORT FAILED\n");
  EXPECT_EQ(run.out.find("A.FAC"), std::string::npos);
  EXPECT_EQ(Lines(run.out).back(), "Done!");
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
    EXPECT_EQ(run.out, shortForm == std::string("-h") ? help.out : version.out);
  }
  const Outcome bad = RunDb2convert(tree_, scratch_.path(), {"--recurse"}, {});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.rfind("db2convert: unknown argument \"--recurse\"\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find(UsageText()), std::string::npos);
  EXPECT_FALSE(fs::exists(tree_ / "DB2CONV.LOG"));
}

#endif  // DB2CONVERT_PATH

}  // namespace
