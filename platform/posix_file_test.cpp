/*
 * Runs the file functions against real files in a temporary directory made for each test.
 * Conflicts are provoked inside one process by opening the same path through several File objects,
 * which works because both kinds of lock belong to the open file. The tests cover whole-file
 * sharing, positioned transfers, page-wise writing behind the end and byte locks at very high
 * offsets. Where Windows answers differently, the expectation is chosen by _WIN32.
 */
#include "platform/posix_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace platform {
namespace {

class PosixFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/posix_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / "f.dat").string();
  }
  // Runs after the test body has returned, when its local File objects have already closed their
  // handles.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(PosixFileTest, CreateIsExclusiveAndFlockFollowsTheShareMode) {
  File a;
  ASSERT_EQ(CreateNewFile(path_, a), 0);
  File b;
  EXPECT_TRUE(IsExists(CreateNewFile(path_, b)));
  EXPECT_TRUE(
      IsLockConflict(OpenExistingFile(path_, ShareMode::kShared, b)));  // the creator holds it exclusively
  // The creator's exclusive lock has to go before any shared open can succeed.
  ASSERT_EQ(a.Close(), 0);
  ASSERT_EQ(OpenExistingFile(path_, ShareMode::kShared, a), 0);
#ifdef _WIN32
  // A read-only open shares reading only: not beside a writer.
  EXPECT_TRUE(IsLockConflict(OpenExistingFile(path_, ShareMode::kReadOnly, b)));
  ASSERT_EQ(OpenExistingFile(path_, ShareMode::kShared, b), 0);
#else
  EXPECT_EQ(OpenExistingFile(path_, ShareMode::kReadOnly, b), 0);
#endif
  // a and b both hold shared locks by now, which is enough to refuse an exclusive open.
  File c;
  EXPECT_TRUE(IsLockConflict(OpenExistingFile(path_, ShareMode::kExclusive, c)));
  EXPECT_FALSE(c.IsOpen());
  EXPECT_TRUE(IsNotFound(OpenExistingFile((dir_ / "none").string(), ShareMode::kShared, c)));
}

TEST_F(PosixFileTest, PositionedTransfersAndSize) {
  File f;
  ASSERT_EQ(CreateNewFile(path_, f), 0);
  const std::vector<std::uint8_t> data{1, 2, 3, 4};
  std::size_t moved = 0;
  // Starts 100 bytes into an empty file, so the size becomes 104 although only 4 bytes were
  // written.
  ASSERT_EQ(WriteAt(f, 100, data, moved), 0);
  EXPECT_EQ(moved, 4u);
  std::uint64_t size = 0;
  ASSERT_EQ(FileSize(f, size), 0);
  EXPECT_EQ(size, 104u);
  std::vector<std::uint8_t> back(8);
  ASSERT_EQ(ReadAt(f, 100, back, moved), 0);
  EXPECT_EQ(moved, 4u);  // end of file: short, no error
  EXPECT_EQ(back[3], 4);
  EXPECT_EQ(Sync(f), 0);
}

// A write behind the end goes a page at a time: an unaligned start, whole
// pages and a short tail give the same file as one write, and a failure
// answers the system code with nothing moved.
TEST_F(PosixFileTest, NewSpaceWrittenPageByPageGivesTheSameBytes) {
  File f;
  ASSERT_EQ(CreateNewFile(path_, f), 0);
  struct Case {
    std::uint64_t pos;
    std::size_t len;
  };
  std::vector<std::uint8_t> want;
  // The third case fills exactly one page. The fourth, at 36863, puts one byte on each side of the
  // boundary at 36864. The last starts 848 bytes into a page, so its first piece is 3248 bytes.
  // Gaps are left between the ranges.
  for (const Case c :
       {Case{0, 10}, Case{1000, 3 * kNewSpacePiece + 17}, Case{5 * kNewSpacePiece, kNewSpacePiece},
        Case{9 * kNewSpacePiece - 1, 2}, Case{50000, 65536}}) {
    SCOPED_TRACE(c.pos);
    std::vector<std::uint8_t> in(c.len);
    // The value depends on the position in the file, so a piece written one byte off would not
    // compare equal.
    for (std::size_t k = 0; k < c.len; ++k) in[k] = static_cast<std::uint8_t>((c.pos + k) * 7 + 3);
    std::size_t moved = 0;
    ASSERT_EQ(WriteNewAt(f, c.pos, in, moved), 0);
    EXPECT_EQ(moved, c.len);
    // The gaps are expected as zeros, which is what a file reads as where nothing was written.
    if (want.size() < c.pos + c.len) want.resize(c.pos + c.len, 0);
    std::copy(in.begin(), in.end(), want.begin() + static_cast<std::ptrdiff_t>(c.pos));
  }
  std::uint64_t size = 0;
  ASSERT_EQ(FileSize(f, size), 0);
  ASSERT_EQ(size, want.size());
  std::vector<std::uint8_t> back(want.size());
  std::size_t moved = 0;
  ASSERT_EQ(ReadAt(f, 0, back, moved), 0);
  EXPECT_EQ(moved, want.size());
  EXPECT_TRUE(back == want);

  // Opened directly and without a flock, so f's exclusive lock does not stand in the way.
  File readOnly(::open(path_.c_str(), O_RDONLY));
  ASSERT_TRUE(readOnly.IsOpen());
  // A value that cannot be right, so that the final check proves WriteNewAt resets moved even when
  // its first write fails.
  moved = 99;
  const int refused = WriteNewAt(readOnly, size, std::vector<std::uint8_t>(3 * kNewSpacePiece, 1), moved);
#ifdef _WIN32
  EXPECT_NE(refused, 0);
#else
  EXPECT_EQ(refused, EBADF);  // the system's code, passed on as it is
#endif
  EXPECT_EQ(moved, 0u);
}

TEST_F(PosixFileTest, ByteLocksFarBeyondTheDataConflictBetweenOpens) {
  File a, b;
  ASSERT_EQ(CreateNewFile(path_, a), 0);
  // Creating leaves an exclusive flock, under which b could not open the file; a is therefore
  // reopened as shared.
  ASSERT_EQ(a.Close(), 0);
  ASSERT_EQ(OpenExistingFile(path_, ShareMode::kShared, a), 0);
  ASSERT_EQ(OpenExistingFile(path_, ShareMode::kShared, b), 0);
  // Lies 0x80000 below 2^63 - 1, so it fits a signed 64-bit offset while being far behind the
  // empty file's end. Locks need no data beneath them.
  const std::uint64_t base = 0x7FFFFFFFFFF7FFFFull;
  ASSERT_EQ(LockByte(a, base, true, false), 0);
  EXPECT_TRUE(IsLockConflict(LockByte(b, base, true, false)));
  // The neighbouring byte is free, which shows that a lock covers exactly one byte.
  EXPECT_EQ(LockByte(b, base - 1, true, false), 0);
  ASSERT_EQ(UnlockByte(a, base), 0);
  EXPECT_EQ(LockByte(b, base, false, false), 0);
  EXPECT_EQ(LockByte(a, base, false, false), 0);                       // shared locks coexist
  const int tooFar = LockByte(a, 0xFFFFFFFFFFFFFFFFull, true, false);  // past 2^63 - 1
#ifdef _WIN32
  EXPECT_NE(tooFar, 0);
#else
  EXPECT_EQ(tooFar, EINVAL);
#endif
}

}  // namespace
}  // namespace platform
