#include "app/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/test_support.h"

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

TEST(TerminalProgressTest, CounterIsRedrawnInPlaceOnATerminalAndClearedBeforeTheNextLine) {
  std::ostringstream out, err;
  TerminalProgress progress(out, err, /*showCounter=*/true);
  progress.AppendLogLine("Converting Bills...");
  progress.ShowCount(0);
  progress.ShowCount(50);
  progress.AppendLogLine("DONE converting Bills...");
  progress.ShowCount(100);
  progress.Finish();
  EXPECT_EQ(out.str(),
            "Converting Bills...\n\r\x1b[K0\r\x1b[K50\r\x1b[KDONE converting Bills...\n"
            "\r\x1b[K100\r\x1b[KDone!\n");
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
      {{"-h"}, true, FrontEnd::kUsageError},
      {{""}, true, FrontEnd::kUsageError},
      {{"--console", "--console"}, true, FrontEnd::kUsageError},
      {{"/some/folder"}, false, FrontEnd::kUsageError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseFrontEnd(c.args, c.display), c.expected)
        << (c.args.empty() ? "(none)" : c.args.front()) << " display=" << c.display;
  }
}

#ifdef DB2CONVERT_PATH

struct Outcome {
  int exitCode = -1;
  std::string out, err;
};

// Runs the built db2convert in `folder` with `arguments` and the environment
// `env` ("NAME=value" entries; the sanitizer settings are passed on).
Outcome RunDb2convert(const fs::path& folder, const fs::path& scratch,
                      std::vector<std::string> arguments, std::vector<std::string> env) {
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
    if (out < 0 || err < 0 || chdir(folder.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(127);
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
  const Outcome bad = RunDb2convert(tree_, scratch_.path(), {"--recurse"}, {});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find(UsageText()), std::string::npos);
}

#endif  // DB2CONVERT_PATH

}  // namespace
