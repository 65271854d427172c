// File growth and the data page cache, observed through the bytes on disk.
#include "storage/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "storage/block_cache.h"
#include "storage/data_pages.h"
#include "storage/files.h"
#include "storage/header.h"
#include "storage/internal.h"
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

// A read that must not happen: the count of reads is the promise here.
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

// The evicted page is written together with the dirty pages that follow it
// in the file, once the write-behind lets it go (here a direct read of its
// bytes); a dirty page past a gap stays cached. How many transfers that takes
// is the benchmarks' business; what reaches the file, and when, is this
// test's.
TEST_F(FileIoTest, EvictionWritesTheDirtyPageAndTheDirtyPagesRightAfterIt) {
  FileControlBlock& f = Bare640();
  ASSERT_NE(ExtendFile(f, 16 * 640, 0, false), 0u);
  const std::uint8_t mark[] = {0x42};
  for (std::uint64_t page : {1u, 2u, 3u, 5u, 6u, 7u}) ASSERT_EQ(WriteAt(f, page * 1024, mark), 0);
  EXPECT_EQ(ReadFileBytes("G.dat")[1024], 0xFF);
  // A seventh page takes the least recently used slot, page 1024's.
  ASSERT_EQ(WriteAt(f, 9 * 1024, mark), 0);
  EXPECT_EQ(ReadFileBytes("G.dat")[1024], 0xFF);  // held by the write-behind
  std::uint8_t byte[1] = {0};
  ASSERT_EQ(ReadAt(f, 3072, byte, kIoRead | kIoDirect), 0);
  EXPECT_EQ(byte[0], 0x42);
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
  std::uint8_t byte[1];
  ASSERT_EQ(ReadAt(f, 0, byte), 0);  // page 0 takes page 1024's slot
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

// ---- growth whose fill waits: a data file held alone, its marker on disk ----

// One step of a growth script. kExtend allocates `len` bytes; kWrite and
// kRead move `len` bytes at `pos` in `mode`; kFlush flushes; kVirtualClose
// lets the handle go (the next transfer reopens the file).
struct GrowthStep {
  enum Kind { kExtend, kWrite, kRead, kFlush, kVirtualClose } kind;
  std::uint64_t pos = 0;
  std::size_t len = 0;
  unsigned mode = 0;
};

// What a step answered, the size CurrentFileSize gave and the file's size on disk
// after it, and the file's bytes after a flush.
struct GrowthAnswer {
  IsamError err = 0;
  std::size_t moved = 0;
  std::uint64_t extended = 0;
  std::vector<std::uint8_t> bytes;
  std::int64_t size = 0;
  std::uint64_t onDisk = 0;
};

constexpr std::uint64_t kMiB = 1048576;

// A script over a fresh huge data file of 640-byte records that ends at 639
// and grows by 1 MiB: reads of space never written (through the cache and
// straight to the file, inside and past the physical end), writes in order,
// far inside the unwritten space and past the physical end, growth after a
// flush, after a virtual close and after a write past the end.
std::vector<GrowthStep> GrowthScript() {
  using S = GrowthStep;
  return {
      {S::kExtend, 0, 640},            // 640..1279; physical end 1 MiB - 1
      {S::kRead, 2000, 100, kIoRead},  // never written: 0xFF
      {S::kRead, 3000, 5000, kIoRead | kIoDirect},
      {S::kWrite, 640, 640, kIoWrite},                // the first record, cached
      {S::kWrite, 500000, 10, kIoWrite | kIoDirect},  // far inside, to the disk
      {S::kRead, 499990, 30, kIoRead | kIoDirect},
      {S::kRead, 250000, 2048, kIoRead | kIoDirect},       // between: written as 0xFF
      {S::kRead, kMiB - 1000, 2000, kIoRead | kIoDirect},  // past the physical end: short
      {S::kRead, kMiB - 100, 1000, kIoRead},
      {S::kRead, kMiB + 10, 100, kIoRead | kIoDirect},  // beyond it: nothing
      {S::kExtend, 0, 2 * kMiB},                        // from 1280: a chunk past its own end
      {S::kWrite, kMiB - 48, 3000, kIoWrite},           // across the old end, whole pages direct
      {S::kRead, kMiB - 2048, 6000, kIoRead},
      {S::kFlush},
      {S::kExtend, 0, 2 * kMiB},                // grows again
      {S::kWrite, 4 * kMiB + 7, 33, kIoWrite},  // cached, inside the new space
      {S::kVirtualClose},
      {S::kRead, 4 * kMiB, 100, kIoRead},
      {S::kExtend, 0, 3 * kMiB},  // after the reopen
      {S::kWrite, 6 * kMiB + 512, 1024, kIoWrite},
      {S::kRead, 5 * kMiB, 4096, kIoRead | kIoDirect},
      {S::kWrite, 0, 100, kIoWrite | kIoDirect},  // the end: set below, past the physical end
      {S::kExtend, 0, 2 * kMiB},                  // the disk now ends past the physical end
      {S::kRead, 0, 200, kIoRead | kIoDirect},    // at the same place as the write before
      {S::kWrite, 0, 700, kIoWrite},              // the last record, cached
  };
}

class GrowthFillTest : public FileIoTest {
 protected:
  // Plays the script on a new file "name", opened alone and not permanent
  // (so that a virtual close can take it), with or without its update marker
  // written first. A step at position 0 after the first flush means "50
  // bytes before the physical end" (writes) or "at that same place" (reads);
  // position 0 of the last write means the logical end.
  std::vector<GrowthAnswer> Play(const std::string& name, bool marker, std::vector<std::uint8_t>& afterFlush,
                                 std::vector<std::uint8_t>& afterClose) {
    const ExtCreateBlock b = testing::HugeDataBlock();
    EXPECT_EQ(CreateDataFile(30, name, 640, 0, 0x0803, &b), 0);
    EXPECT_EQ(CloseFile(30), 0);
    EXPECT_EQ(OpenFile(1, name, 0x0000), 0);
    FileControlBlock& f = Fcb(1);
    if (marker) {
      EXPECT_EQ(WriteHeader(f), 0);
      EXPECT_TRUE(f.markerDurable);
    }
    std::vector<GrowthAnswer> answers;
    std::uint64_t pastEnd = 0;
    const auto script = GrowthScript();
    for (std::size_t i = 0; i < script.size(); ++i) {
      const GrowthStep& s = script[i];
      GrowthAnswer a;
      std::uint64_t pos = s.pos;
      if (pos == 0 && s.kind == GrowthStep::kWrite && s.len == 100) {
        pastEnd = f.header.Pos(HeaderPos::kPhyrec) + 1 - 50;
        pos = pastEnd;
      } else if (pos == 0 && s.kind == GrowthStep::kRead) {
        pos = pastEnd;
      } else if (pos == 0 && s.kind == GrowthStep::kWrite) {
        pos = f.header.Pos(HeaderPos::kNumrec) + 1 - 700;
      }
      switch (s.kind) {
        case GrowthStep::kExtend:
          a.extended = ExtendFile(f, s.len, 0, false);
          break;
        case GrowthStep::kWrite: {
          std::vector<std::uint8_t> in(s.len);
          for (std::size_t k = 0; k < s.len; ++k) in[k] = static_cast<std::uint8_t>(i * 29 + k * 7 + 3);
          a.err = WriteAt(f, pos, in, s.mode, &a.moved);
          break;
        }
        case GrowthStep::kRead:
          a.bytes.assign(s.len, 0);
          a.err = ReadAt(f, pos, a.bytes, s.mode, &a.moved);
          break;
        case GrowthStep::kFlush:
          a.err = FlushFile(f);
          afterFlush = ReadFileBytes(name);
          break;
        case GrowthStep::kVirtualClose:
          EXPECT_TRUE(VirtualClose());
          EXPECT_EQ(f.state, FileState::kVirtual);
          break;
      }
      a.size = CurrentFileSize(f);
      a.onDisk = std::filesystem::file_size(name);
      answers.push_back(std::move(a));
    }
    EXPECT_EQ(CloseFile(1), 0);
    afterClose = ReadFileBytes(name);
    return answers;
  }
};

// The same growth with the fill written at each extension (no marker on the
// disk yet: every growth is flushed) and with it left for later: every
// transfer answers the same, and after the flush and after the close the file
// holds the same bytes past its header.
TEST_F(GrowthFillTest, WaitingFillGivesTheBytesOfTheFillWrittenAtOnce) {
  std::vector<std::uint8_t> atOnceFlushed, atOnceClosed, laterFlushed, laterClosed;
  const auto atOnce = Play("A.dat", false, atOnceFlushed, atOnceClosed);
  const auto later = Play("L.dat", true, laterFlushed, laterClosed);
  const auto script = GrowthScript();
  ASSERT_EQ(atOnce.size(), script.size());
  ASSERT_EQ(later.size(), script.size());
  for (std::size_t i = 0; i < script.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(later[i].err, atOnce[i].err);
    EXPECT_EQ(later[i].moved, atOnce[i].moved);
    EXPECT_EQ(later[i].extended, atOnce[i].extended);
    EXPECT_EQ(later[i].bytes, atOnce[i].bytes);
    EXPECT_EQ(later[i].size, atOnce[i].size);  // CurrentFileSize counts the space not written yet
  }
  // The fill did wait: the first growth left the file on disk at its 640
  // bytes, and the growth after the virtual close waited again.
  EXPECT_EQ(atOnce[0].onDisk, kMiB);
  EXPECT_EQ(later[0].onDisk, 640u);
  EXPECT_EQ(later[0].size, static_cast<std::int64_t>(kMiB));
  EXPECT_EQ(later[4].onDisk, 500010u);          // the fill up to the direct write, and it
  EXPECT_EQ(later[13].onDisk, later[13].size);  // the flush wrote the fill
  EXPECT_EQ(later[16].onDisk, later[16].size);  // so did the virtual close
  EXPECT_LT(later[18].onDisk, static_cast<std::uint64_t>(later[18].size));
  // The answers themselves: never-written space reads 0xFF, a read past the
  // physical end gives the bytes up to it.
  const auto allFF = [](const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
    return std::all_of(v.begin() + static_cast<std::ptrdiff_t>(from),
                       v.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t x) { return x == 0xFF; });
  };
  EXPECT_EQ(later[1].err, kErrNone);
  EXPECT_TRUE(allFF(later[1].bytes, 0, 100));
  EXPECT_TRUE(allFF(later[2].bytes, 0, 5000));
  EXPECT_TRUE(allFF(later[6].bytes, 0, 2048));
  EXPECT_EQ(later[7].err, kErrShortRead);
  EXPECT_EQ(later[7].moved, 1000u);
  EXPECT_TRUE(allFF(later[7].bytes, 0, 1000));
  EXPECT_EQ(later[9].err, kErrShortRead);
  EXPECT_EQ(later[9].moved, 0u);

  ASSERT_EQ(laterFlushed.size(), atOnceFlushed.size());
  EXPECT_TRUE(std::equal(laterFlushed.begin() + 640, laterFlushed.end(), atOnceFlushed.begin() + 640));
  ASSERT_EQ(laterClosed.size(), atOnceClosed.size());
  EXPECT_TRUE(std::equal(laterClosed.begin() + 640, laterClosed.end(), atOnceClosed.begin() + 640));
  // The last growth came after a write 50 bytes past the physical end: the
  // disk ended past it, so that growth wrote its fill as it went.
  EXPECT_EQ(later.back().onDisk, atOnce.back().onDisk);
  EXPECT_EQ(laterClosed[56], kUpdmrkClean);
}

// A close that finds the fill still waiting writes it before the header that
// calls the file clean: the file ends at the physical end, 0xFF after the
// records.
TEST_F(GrowthFillTest, CloseWritesTheWaitingFill) {
  const ExtCreateBlock b = testing::HugeDataBlock();
  ASSERT_EQ(CreateDataFile(1, "C.dat", 640, 0, 0x0803, &b), 0);
  FileControlBlock& f = Fcb(1);
  ASSERT_EQ(WriteHeader(f), 0);
  ASSERT_TRUE(f.markerDurable);
  std::vector<std::uint8_t> rec(640);
  for (std::uint64_t r = 1; r <= 10; ++r) {
    ASSERT_EQ(ExtendFile(f, 640, 0, false), r * 640);
    std::fill(rec.begin(), rec.end(), static_cast<std::uint8_t>(r));
    ASSERT_EQ(WriteAt(f, r * 640, rec), 0);
  }
  ASSERT_LT(std::filesystem::file_size("C.dat"), kMiB);  // the records are still cached
  ASSERT_EQ(CloseFile(1), 0);
  const auto bytes = ReadFileBytes("C.dat");
  ASSERT_EQ(bytes.size(), kMiB);
  EXPECT_EQ(bytes[56], kUpdmrkClean);
  EXPECT_EQ(U32At(bytes, 8), 11u * 640 - 1);  // numrec
  for (std::size_t i = 640; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], i < 11 * 640 ? static_cast<std::uint8_t>(i / 640) : 0xFF) << i;
  }
}

// ---- the write-behind of evicted pages -----------------------------------------

// Records appended one after the other: the runs that eviction writes back
// follow each other and are held together by the write-behind (which saves
// transfers: the benchmarks count them); the pages read back through the
// cache and from the file are the records, both while the runs are held and
// after the close.
TEST_F(FileIoTest, EvictedRunsHeldTogetherReadBackAsTheRecords) {
  FileControlBlock& f = Bare640();
  ASSERT_EQ(WriteHeader(f), 0);  // the update marker: the pre-filled space is known
  std::vector<std::uint8_t> rec(640);
  const auto recordByte = [](std::uint64_t r) { return static_cast<std::uint8_t>(r * 7 + 1); };
  for (std::uint64_t r = 1; r <= 300; ++r) {  // pages 0..187
    ASSERT_EQ(ExtendFile(f, 640, 0, false), r * 640);
    std::fill(rec.begin(), rec.end(), recordByte(r));
    ASSERT_EQ(WriteAt(f, r * 640, rec), 0) << r;
  }
  ASSERT_EQ(core_.dataPool.behindOwner, &f);
  // A page now only in the write-behind (pre-filled space, no longer
  // cached) reads as the records through the cache (which writes them) and
  // then from the file; so does a page written earlier.
  const DataPool& pool = core_.dataPool;
  std::uint64_t heldPage = 0;
  for (std::uint64_t p = pool.behindPos; p < pool.behindPos + pool.behindLen && heldPage == 0; p += 1024) {
    if (CachedPage(p) == nullptr) heldPage = p;
  }
  ASSERT_NE(heldPage, 0u);
  const auto expectRecords = [&](std::uint64_t pos, unsigned mode) {
    SCOPED_TRACE(pos);
    std::vector<std::uint8_t> back(1024);
    ASSERT_EQ(ReadAt(f, pos, back, mode), 0);
    for (std::size_t k = 0; k < back.size(); ++k) ASSERT_EQ(back[k], recordByte((pos + k) / 640)) << k;
  };
  expectRecords(heldPage, kIoRead);
  expectRecords(2 * 1024, kIoRead);
  expectRecords(heldPage, kIoRead | kIoDirect);
  ASSERT_EQ(CloseFile(0), 0);
  const auto b = ReadFileBytes("G.dat");
  ASSERT_EQ(b.size(), 1048576u);
  for (std::size_t i = 640; i < b.size(); ++i) {
    ASSERT_EQ(b[i], i < 301 * 640 ? recordByte(i / 640) : 0xFF) << i;
  }
}

// Pages held by the write-behind replace what the read-ahead read of them
// before: a file read in order, changed page by page and read in order again
// reads the changes.
TEST_F(FileIoTest, ReadAheadDoesNotAnswerWithBytesTheWriteBehindReplaced) {
  {
    FileControlBlock& g = Bare640();
    ASSERT_NE(ExtendFile(g, 200 * 1024, 0, false), 0u);
    ASSERT_EQ(CloseFile(0), 0);  // reopened below: nothing known of pre-filled space
  }
  ASSERT_EQ(OpenFile(0, "G.dat", 0x0002), 0);
  FileControlBlock& f = Fcb(0);
  std::vector<std::uint8_t> page(1024);
  for (std::uint64_t p = 1; p < 10; ++p) ASSERT_EQ(ReadAt(f, p * 1024, page), 0);  // read ahead: 1..64
  ASSERT_EQ(core_.dataPool.aheadPos, 1024u);
  // Pages 30..59 replaced whole, most of them evicted to the write-behind
  // and still held.
  const std::vector<std::uint8_t> changed(1024, 0x5A);
  for (std::uint64_t p = 30; p < 60; ++p) ASSERT_EQ(WriteAt(f, p * 1024, changed), 0);
  ASSERT_EQ(core_.dataPool.behindOwner, &f);
  ASSERT_EQ(core_.dataPool.behindPos, 30u * 1024);
  // Page 29 read alone, then 30 and on in order, where the read-ahead read them before.
  for (std::uint64_t p = 29; p < 60; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(ReadAt(f, p * 1024, page), 0);
    EXPECT_EQ(page, p < 30 ? std::vector<std::uint8_t>(1024, 0xFF) : changed);
  }
}

// A write-behind that cannot be written keeps its bytes: the flush and the
// close fail, the file is not called clean, and once the file can be written
// the next close writes them and cleans it.
TEST_F(FileIoTest, FailedWriteBehindKeepsItsBytesAndTheFileMarked) {
  FileControlBlock& f = Bare640();
  ASSERT_EQ(WriteHeader(f), 0);
  std::vector<std::uint8_t> rec(640, 0x6B);
  for (std::uint64_t r = 1; r <= 20; ++r) {
    ASSERT_EQ(ExtendFile(f, 640, 0, false), r * 640);
    ASSERT_EQ(WriteAt(f, r * 640, rec), 0);
  }
  ASSERT_EQ(core_.dataPool.behindOwner, &f);
  f.handle = platform::File(::open("G.dat", O_RDONLY));
  EXPECT_EQ(FlushFile(f), kErrShortWrite);
  EXPECT_EQ(CloseFile(0, CloseFailure::kKeepOpenOnFailure), kErrShortWrite);
  EXPECT_EQ(ReadFileBytes("G.dat")[56], kUpdmrkDirty);
  ASSERT_EQ(core_.dataPool.behindOwner, &f);
  f.handle = platform::File(::open("G.dat", O_RDWR));
  ASSERT_EQ(CloseFile(0), 0);
  const auto b = ReadFileBytes("G.dat");
  ASSERT_EQ(b.size(), 1048576u);
  EXPECT_EQ(b[56], kUpdmrkClean);
  for (std::size_t i = 640; i < b.size(); ++i) ASSERT_EQ(b[i], i < 21 * 640 ? 0x6B : 0xFF) << i;
}

// The system is asked to start writing a data file held alone back after
// every kWriteBackEvery bytes that reach it; a shared file's writes, and an
// index file's, are not counted.
TEST_F(FileIoTest, WriteBackStartsAfterEveryEightMebibytesOfAFileHeldAlone) {
  FileControlBlock& f = Bare640();
  const std::vector<std::uint8_t> piece(std::size_t{1} << 20, 0x5A);
  std::size_t moved = 0;
  const std::uint64_t created = f.writtenSinceWriteBack;  // the header and the first bytes
  ASSERT_LT(created, 4096u);
  for (std::uint64_t mib = 1; mib <= 9; ++mib) {
    ASSERT_EQ(DirectWrite(f, mib << 20, piece, moved), 0);
    EXPECT_EQ(f.writtenSinceWriteBack, mib < 8 ? created + (mib << 20) : (mib - 8) << 20) << mib;
  }
  f.shared = true;
  ASSERT_EQ(DirectWrite(f, 10u << 20, piece, moved), 0);
  EXPECT_EQ(f.writtenSinceWriteBack, 1u << 20);
  f.shared = false;
  EXPECT_EQ(ReadFileBytes("G.dat")[(9u << 20) + 17], 0x5A);

  const ExtCreateBlock b = testing::HugeIndexBlock();
  ASSERT_EQ(CreateIndexFile(1, "A.idx", 0, testing::KeyParams(10, 0, true), 0, 0, 0x0803, &b), 0);
  FileControlBlock& index = Fcb(1);
  for (std::uint64_t mib = 1; mib <= 9; ++mib) ASSERT_EQ(DirectWrite(index, mib << 20, piece, moved), 0);
  ASSERT_EQ(WriteBackBlocks(index), 0);
  EXPECT_EQ(index.writtenSinceWriteBack, 0u);
}

TEST_F(FileIoTest, ByteRangeLocksOfSharedFiles) {
  CreateHugeData(0, "L.dat", 640);
  ASSERT_EQ(CloseFile(0), 0);
  ASSERT_EQ(OpenFile(0, "L.dat", 0x0003), 0);
  ASSERT_EQ(OpenFile(1, "L.dat", 0x0003), 0);
  EXPECT_TRUE(Fcb(0).lockedTransfers);
  EXPECT_EQ(LockHeader(Fcb(0)), 0);
  EXPECT_EQ(LockUnit(Fcb(1), 1920, false), 0);                   // another unit is free
  EXPECT_EQ(LockUnit(Fcb(0), 1920, false), kErrDataHeaderLock);  // held by the other open
  EXPECT_EQ(UnlockUnit(Fcb(1), 1920), 0);
  EXPECT_EQ(LockUnit(Fcb(0), 1920, false), 0);
  EXPECT_EQ(UnlockHeader(Fcb(0)), 0);
  EXPECT_EQ(LockHeader(Fcb(1)), 0);
  EXPECT_EQ(UnlockHeader(Fcb(1)), 0);
}

}  // namespace
}  // namespace storage
