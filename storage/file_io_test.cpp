// File growth and the data page cache, observed through the bytes on disk.
#include "storage/file_io.h"

#include <gtest/gtest.h>

#include <numeric>

#include "storage/data_pages.h"
#include "storage/files.h"
#include "storage/locks.h"
#include "storage/storage_testing.h"

namespace storage {
namespace {

using testing::ReadFileBytes;
using testing::U32At;

class FileIoTest : public testing::StorageTest {
 protected:
  // A huge data file without resources: it ends at 639, nothing allocated.
  FileControlBlock& Bare640() {
    const ExtCreateBlock b = testing::HugeDataBlock();
    EXPECT_EQ(CreateDataFile(0, "G.dat", 640, 0, 0x0803, &b), 0);
    return Fcb(0);
  }
  const DataPage* CachedPage(std::uint64_t pos) const {
    for (const DataPage& p : core_.dataPool.pages) {
      if (p.file == 0 && p.pos == pos) return &p;
    }
    return nullptr;
  }
};

TEST_F(FileIoTest, ExtfilGrowsByTheOneMebibyteChunk) {
  FileControlBlock& f = Bare640();
  HeaderImage& h = f.header;
  ASSERT_EQ(h.Pos(HeaderPos::kPhyrec), 639u);
  const std::uint64_t flushes = f.flushes;
  EXPECT_EQ(ExtendFile(f, 640, 0, false), 640u);
  EXPECT_EQ(f.flushes, flushes + 1);
  EXPECT_EQ(h.Pos(HeaderPos::kNumrec), 1279u);
  EXPECT_EQ(h.Pos(HeaderPos::kPhyrec), 1048575u);
  {
    const auto b = ReadFileBytes("G.dat");
    ASSERT_EQ(b.size(), 1048576u);  // the pre-fill bypasses the cache: on disk at once
    for (std::size_t i = 640; i < b.size(); ++i) ASSERT_EQ(b[i], 0xFF) << i;
  }
  // No growth until the logical end passes the physical end.
  EXPECT_EQ(ExtendFile(f, 1048575 - 1279, 0, false), 1280u);
  EXPECT_EQ(h.Pos(HeaderPos::kNumrec), 1048575u);
  EXPECT_EQ(f.flushes, flushes + 1);  // nothing written, nothing flushed
  EXPECT_EQ(std::filesystem::file_size("G.dat"), 1048576u);
  EXPECT_EQ(ExtendFile(f, 640, 0, false), 1048576u);
  EXPECT_EQ(h.Pos(HeaderPos::kPhyrec), 2097151u);
  EXPECT_EQ(std::filesystem::file_size("G.dat"), 2097152u);
  // A request of a chunk or more grows from its own end.
  EXPECT_EQ(ExtendFile(f, 3 * 1048576, 0, false), 1048576u + 640);
  EXPECT_EQ(h.Pos(HeaderPos::kPhyrec), 1048576u + 640 + 3 * 1048576 - 1 + 1048576);
}

TEST_F(FileIoTest, ExtfilWithExtlenAndLimits) {
  ASSERT_EQ(CreateDataFile(0, "E.dat", 640, 6400, 0x0803, nullptr), 0);
  FileControlBlock& f = Fcb(0);
  EXPECT_EQ(ExtendFile(f, 640, 0, false), 640u);
  EXPECT_EQ(f.header.Pos(HeaderPos::kPhyrec), 6399u);
  EXPECT_EQ(ExtendFile(f, 6400 - 1280, 0, false), 1280u);
  EXPECT_EQ(f.header.Pos(HeaderPos::kPhyrec), 6399u);
  EXPECT_EQ(ExtendFile(f, 640, 0, false), 6400u);
  EXPECT_EQ(f.header.Pos(HeaderPos::kPhyrec), 12799u);
  EXPECT_EQ(std::filesystem::file_size("E.dat"), 12800u);
  // A file with 4-byte positions cannot pass 4 GB; the logical end stays.
  f.header.SetPos(HeaderPos::kNumrec, 0xFFFFFF00u);
  EXPECT_EQ(ExtendFile(f, 640, 0, false), 0u);
  EXPECT_EQ(core_.errorCode, kErrPast4GB);
  EXPECT_EQ(f.header.Pos(HeaderPos::kNumrec), 0xFFFFFF00u);
  f.header.SetPos(HeaderPos::kNumrec, 7039);  // back to the real end for the close
}

TEST_F(FileIoTest, IndexAllocationsAlignToTheNodeSize) {
  const ExtCreateBlock b = testing::HugeIndexBlock();
  ASSERT_EQ(CreateIndexFile(0, "A.idx", 0, testing::KeyParams(10, 0, true), 0, 0, 0x0803, &b), 0);
  FileControlBlock& f = Fcb(0);
  EXPECT_EQ(ExtendFile(f, 1024, 1024, false), 1024u);
  f.header.SetPos(HeaderPos::kNumrec, 3000);
  EXPECT_EQ(ExtendFile(f, 1024, 1024, false), 3072u);
  EXPECT_EQ(f.header.Pos(HeaderPos::kNumrec), 4095u);
  EXPECT_EQ(f.header.Pos(HeaderPos::kPhyrec), 65535u);
}

TEST_F(FileIoTest, WholePageWriteDoesNotReadThePage) {
  FileControlBlock& f = Bare640();
  ASSERT_NE(ExtendFile(f, 8 * 640, 0, false), 0u);
  std::vector<std::uint8_t> page(1024, 0x11);
  const std::uint64_t readsBefore = f.reads;
  ASSERT_EQ(WriteAt(f, 2048, page), 0);
  EXPECT_EQ(f.reads, readsBefore);
  const DataPage* p = CachedPage(2048);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->dirty);
  EXPECT_EQ(p->valid, 1024u);
  EXPECT_EQ(ReadFileBytes("G.dat")[2048], 0xFF);  // not yet on disk
  ASSERT_EQ(FlushDataPages(f, false), 0);
  EXPECT_EQ(ReadFileBytes("G.dat")[2048], 0x11);
}

TEST_F(FileIoTest, RecordAcrossTwoPagesUsesTwoCachedPages) {
  FileControlBlock& f = Bare640();
  ASSERT_NE(ExtendFile(f, 4 * 640, 0, false), 0u);
  std::vector<std::uint8_t> rec(640);
  std::iota(rec.begin(), rec.end(), std::uint8_t{1});
  ASSERT_EQ(WriteAt(f, 640, rec), 0);  // 640..1279: pages 0 and 1024
  ASSERT_NE(CachedPage(0), nullptr);
  ASSERT_NE(CachedPage(1024), nullptr);
  EXPECT_TRUE(CachedPage(0)->dirty);
  EXPECT_TRUE(CachedPage(1024)->dirty);
  std::vector<std::uint8_t> back(640);
  ASSERT_EQ(ReadAt(f, 640, back), 0);
  EXPECT_EQ(back, rec);
  ASSERT_EQ(CloseFile(0), 0);  // close writes every dirty page
  const auto b = ReadFileBytes("G.dat");
  EXPECT_TRUE(std::equal(rec.begin(), rec.end(), b.begin() + 640));
}

// The evicted page goes to disk first, together with the dirty pages that
// follow it in the file (one transfer); a dirty page past a gap stays cached.
TEST_F(FileIoTest, EvictionWritesTheDirtyPageAndTheDirtyPagesRightAfterIt) {
  FileControlBlock& f = Bare640();
  ASSERT_NE(ExtendFile(f, 16 * 640, 0, false), 0u);
  const std::uint8_t mark[] = {0x42};
  for (std::uint64_t page : {1u, 2u, 3u, 5u, 6u, 7u}) ASSERT_EQ(WriteAt(f, page * 1024, mark), 0);
  EXPECT_EQ(ReadFileBytes("G.dat")[1024], 0xFF);
  // A seventh page takes the least recently used slot, page 1024's.
  const std::uint64_t writes = f.writes;
  ASSERT_EQ(WriteAt(f, 9 * 1024, mark), 0);
  EXPECT_EQ(f.writes, writes + 1);
  EXPECT_EQ(CachedPage(1024), nullptr);
  ASSERT_NE(CachedPage(2048), nullptr);
  EXPECT_FALSE(CachedPage(2048)->dirty);
  ASSERT_NE(CachedPage(5 * 1024), nullptr);
  EXPECT_TRUE(CachedPage(5 * 1024)->dirty);
  const auto b = ReadFileBytes("G.dat");
  for (std::size_t at : {1024u, 2048u, 3072u}) EXPECT_EQ(b[at], 0x42) << at;
  EXPECT_EQ(b[1025], 0xFF);  // the rest of the page as it was
  EXPECT_EQ(b[4 * 1024], 0xFF);
  EXPECT_EQ(b[5 * 1024], 0xFF);  // past the gap: still only in the cache
}

// A run of dirty pages ends with the page that reaches past the physical end:
// only its bytes inside the file are written, and the file does not grow.
TEST_F(FileIoTest, EvictedRunStopsAtThePhysicalEnd) {
  ASSERT_EQ(CreateDataFile(0, "E.dat", 640, 6400, 0x0803, nullptr), 0);
  FileControlBlock& f = Fcb(0);
  ASSERT_EQ(ExtendFile(f, 640, 0, false), 640u);
  ASSERT_EQ(f.header.Pos(HeaderPos::kPhyrec), 6399u);
  const std::uint8_t mark[] = {0x42};
  for (std::uint64_t page = 1; page <= 6; ++page) ASSERT_EQ(WriteAt(f, page * 1024, mark), 0);
  const std::uint64_t writes = f.writes;
  std::uint8_t byte[1];
  ASSERT_EQ(ReadAt(f, 0, byte), 0);  // page 0 takes page 1024's slot
  EXPECT_EQ(f.writes, writes + 1);
  const auto b = ReadFileBytes("E.dat");
  EXPECT_EQ(b.size(), 6400u);
  for (std::size_t page = 1; page <= 6; ++page) EXPECT_EQ(b[page * 1024], 0x42) << page;
  EXPECT_EQ(b[6399], 0xFF);
  f.header.SetPos(HeaderPos::kNumrec, 1279);
}

TEST_F(FileIoTest, WholePagesInsideARequestBypassTheCache) {
  FileControlBlock& f = Bare640();
  ASSERT_NE(ExtendFile(f, 8 * 640, 0, false), 0u);
  const std::uint8_t stale[] = {0x01};
  ASSERT_EQ(WriteAt(f, 1024, stale), 0);  // a dirty cached copy of page 1024
  std::vector<std::uint8_t> big(3072, 0x22);
  ASSERT_EQ(WriteAt(f, 512, big), 0);  // 512..1023 cached, 1024..3071 direct, 3072..3583 cached
  EXPECT_EQ(CachedPage(1024), nullptr);
  {
    const auto b = ReadFileBytes("G.dat");
    EXPECT_EQ(b[1024], 0x22);
    EXPECT_EQ(b[3071], 0x22);
    EXPECT_EQ(b[512], 0xFF);  // first piece still in the cache
  }
  std::vector<std::uint8_t> back(3072);
  ASSERT_EQ(ReadAt(f, 512, back), 0);
  EXPECT_EQ(back, big);
  ASSERT_EQ(CloseFile(0), 0);
  const auto b = ReadFileBytes("G.dat");
  EXPECT_TRUE(std::all_of(b.begin() + 512, b.begin() + 3584, [](std::uint8_t v) { return v == 0x22; }));
}

TEST_F(FileIoTest, PageCachedBeforeAGrowthReadsTheGrownBytes) {
  FileControlBlock& f = Bare640();
  ASSERT_NE(CachedPage(0), nullptr);  // the create's pre-fill and header: 640 valid bytes
  ASSERT_EQ(ExtendFile(f, 640, 0, false), 640u);
  std::vector<std::uint8_t> buf(384);
  ASSERT_EQ(ReadAt(f, 640, buf), 0);
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t v) { return v == 0xFF; }));
}

TEST_F(FileIoTest, ReadPastTheEndIsShort) {
  FileControlBlock& f = Bare640();
  std::vector<std::uint8_t> buf(100);
  EXPECT_EQ(ReadAt(f, 600, buf), kErrShortRead);
  EXPECT_EQ(ReadAt(f, 600, buf, kIoDirect), kErrShortRead);
}

TEST_F(FileIoTest, ByteRangeLocksOfSharedFiles) {
  CreateHugeData(0, "L.dat", 640);
  ASSERT_EQ(CloseFile(0), 0);
  ASSERT_EQ(OpenFile(0, "L.dat", 0x0003), 0);
  ASSERT_EQ(OpenFile(1, "L.dat", 0x0003), 0);
  EXPECT_TRUE(Fcb(0).lockedTransfers);
  EXPECT_EQ(LockHeader(Fcb(0)), 0);
  EXPECT_EQ(LockUnit(Fcb(1), 1920, false), 0);           // another unit is free
  EXPECT_EQ(LockUnit(Fcb(0), 1920, false), kErrDataHeaderLock);  // held by the other open
  EXPECT_EQ(UnlockUnit(Fcb(1), 1920), 0);
  EXPECT_EQ(LockUnit(Fcb(0), 1920, false), 0);
  EXPECT_EQ(UnlockHeader(Fcb(0)), 0);
  EXPECT_EQ(LockHeader(Fcb(1)), 0);
  EXPECT_EQ(UnlockHeader(Fcb(1)), 0);
}

}  // namespace
}  // namespace storage
