/*
 * Feeds argument lists to ChooseFrontEnd and, where a list is refused, compares the whole text of
 * UsageErrorText, so rewording one of these messages breaks a case here. The separate lists after
 * the table check that the stamp and --force are read back from an accepted restore, and the last
 * loop looks for options in the usage text.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CommandLineModesTest, ChoosesTheRestoreTheListAndTheCheck) {
  struct Case {
    std::vector<std::string_view> args;
    FrontEnd expected;
    const char* error;  // UsageErrorText when refused
  };
  // The accepted rows also fix that the words may come in another order (--force before --restore)
  // and that a stamp may carry an ending such as "-2".
  const Case cases[] = {
      {{"--restore"}, FrontEnd::kRestore, ""},
      {{"--restore", "20270105-012256"}, FrontEnd::kRestore, ""},
      {{"--restore", "20270105-012256-2", "--force", "--jobs", "3"}, FrontEnd::kRestore, ""},
      {{"--console", "--force", "--restore"}, FrontEnd::kRestore, ""},
      {{"--list-backups"}, FrontEnd::kListBackups, ""},
      {{"--check", "--jobs", "4"}, FrontEnd::kCheck, ""},
      {{"--restore", "2027"},
       FrontEnd::kUsageError,
       "--restore needs a backup stamp such as 20270105-012256, not \"2027\""},
      {{"--force"}, FrontEnd::kUsageError, "--force only goes with --restore"},
      {{"--restore", "--restore"}, FrontEnd::kUsageError, "--restore given twice"},
      {{"--restore", "--check"},
       FrontEnd::kUsageError,
       "--check, --restore and --list-backups go one at a time"},
      {{"--list-backups", "--jobs", "2"}, FrontEnd::kUsageError, "--jobs cannot go with \"--list-backups\""},
      {{"--restore", "--help"}, FrontEnd::kUsageError, "--restore cannot go with \"--help\""},
      {{"--check", "x"}, FrontEnd::kUsageError, "--check cannot go with \"x\""},
  };
  for (const Case& c : cases) {
    // Names just the first argument, so several rows share the trace "--restore"; the compared
    // values tell them apart.
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(ChooseFrontEnd(c.args, true), c.expected);
    // Accepted rows carry an empty text that is not compared, since UsageErrorText speaks only for
    // refused lists.
    if (c.expected == FrontEnd::kUsageError) {
      EXPECT_EQ(UsageErrorText(c.args), c.error);
    }
  }
  const std::vector<std::string_view> stamped = {"--restore", "20270105-012256", "--force"};
  EXPECT_EQ(ChosenRestoreStamp(stamped), "20270105-012256");
  EXPECT_TRUE(ForceChosen(stamped));
  const std::vector<std::string_view> newest = {"--restore"};
  EXPECT_EQ(ChosenRestoreStamp(newest), std::nullopt);
  EXPECT_FALSE(ForceChosen(newest));
  // The usage text names the new options.
  for (const char* option : {"--restore [STAMP]", "--force", "--list-backups"}) {
    EXPECT_NE(UsageText().find(option), std::string_view::npos) << option;
  }
}

}  // namespace
