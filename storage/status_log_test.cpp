#include "storage/status_log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "storage/storage_testing.h"

namespace storage {
namespace {

// The C library's 24-character local time line for the same instant.
std::string TimeLine(long long t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[64];
  asctime_r(&local, buf);
  return buf;
}

TEST(StatusLogFormat, EntriesByteForByte) {
  const long long t = 1600000000;  // a fixed instant
  const std::string line = TimeLine(t);
  ASSERT_EQ(line.size(), 25u);  // 24 characters and the line break
  ASSERT_EQ(line.back(), '\n');
  struct Case {
    std::string text;
    int code;
    std::string expected;
  };
  const std::string long500(500, 'x');
  const Case cases[] = {
      {"Maximum PAGE_SIZE: 65536", 0, line + "\tMaximum PAGE_SIZE: 65536\n"},
      {"WRITE_ERR", 37, line + "\tWRITE_ERR: 37\n"},
      {"negative", -5, line + "\tnegative: -5\n"},
      {"no number", -199, line + "\tno number\n"},  // -199 becomes 0
      {"index error", -527 - 199, line + "\tindex error: 527\n"},
      {long500, 0, line + "\t" + std::string(450, 'x') + "\n"},
      {"text alone", 30987, "text alone\n"},
      {"nothing", 30988, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatStatusEntry(c.text, c.code, t), c.expected) << c.code;
}

class StatusLogFile : public testing::StorageTest {};

TEST_F(StatusLogFile, AppendsToTheLogInTheCurrentDirectory) {
  LogStatus("first", 0);
  LogStatusFile("second", 12, "T.dat");
  LogStatus("skipped", kLogNothing);
  const std::string log = Log();
  // Entries: "<24-char time>\n\tfirst\n" (32 bytes), "<time>\n\tsecond: 12\n", "<time>\n\tT.dat\n".
  ASSERT_EQ(log.size(), 3 * 26 + std::string("first\nsecond: 12\nT.dat\n").size());
  // A timed entry has 24 + 2 = 26 bytes before its text, so "first\n" makes the first entry 32
  // bytes long and the second starts at offset 32.
  EXPECT_EQ(log.substr(24, 8), "\n\tfirst\n");
  EXPECT_EQ(log.substr(32 + 24, 13), "\n\tsecond: 12\n");
  EXPECT_EQ(log.substr(log.size() - 8), "\n\tT.dat\n");
}

TEST_F(StatusLogFile, FatalInternalErrorLogsAndEndsTheProcess) {
  // The block runs in a child process, so std::exit does not end the test run; the child's entry
  // stays on disk for the parent to read below.
  EXPECT_EXIT(
      {
        core_.errorCode = 527;
        FatalInternalError(230);
      },
      ::testing::ExitedWithCode(230), "");
  EXPECT_NE(Log().find("\tUnexpected internal ISAM engine error #230 (errorCode=527)\n"), std::string::npos);
}

}  // namespace
}  // namespace storage
