// An index file opened shared: every insertion and deletion gives back the
// node locks it took, also when it fails. After each call neither this
// handle's own lock bookkeeping nor a second open of the file (whose
// open-file-description locks conflict with the first's as another
// process's would) finds a node or the member header still locked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "index/index.h"
#include "index/test_support.h"
#include "index/tree.h"
#include "storage/file_io.h"
#include "storage/locks.h"

namespace idx::testing {
namespace {

class SharedLocksTest : public EngineTest {
 protected:
  static constexpr int kSecond = 20;  // the second open of the same file

  // `count` rising keys "00000000", "00000001", ... at record positions
  // 0x10000 * (i + 1), built alone; then the file is opened shared twice.
  void Build(const IndexShape& s, int count) {
    CreateIndex(s);
    for (int i = 0; i < count; ++i) {
      const Bytes k = KeyOf(i);
      ASSERT_EQ(AddKey(file_, k.data(), Position(i), 0), 0);
    }
    ASSERT_EQ(storage::CloseFile(file_), 0);
    OpenShared();
  }
  void OpenShared() {
    ASSERT_EQ(storage::OpenFile(file_, name_, 0x0003), 0);
    ASSERT_EQ(storage::OpenFile(kSecond, name_, 0x0003), 0);
    ASSERT_TRUE(storage::GetControlBlock(file_)->shared);
  }
  static Bytes KeyOf(int i) {
    char b[16];
    std::snprintf(b, sizeof b, "%08d", i);
    return Key(b, 10);
  }
  static std::uint64_t Position(int i) { return 0x10000u * static_cast<std::uint64_t>(i + 1); }

  // "" when nothing is locked; else the nodes still held.
  std::string Held() {
    std::string held;
    storage::FileControlBlock& mine = *storage::GetControlBlock(file_);
    storage::FileControlBlock& other = *storage::GetControlBlock(kSecond);
    if (storage::HoldsHeaderLock(mine)) held += "member header (bookkeeping); ";
    if (storage::LockHeader(other) != 0) {
      held += "member header (second open); ";
    } else {
      storage::UnlockHeader(other);
    }
    const std::uint64_t end = mine.host->header.Pos(storage::HeaderPos::kNumrec);
    for (std::uint64_t pos = 1024; pos < end; pos += 1024) {
      if (storage::HoldsRecordLock(mine, pos)) held += "node " + std::to_string(pos) + " (bookkeeping); ";
      if (storage::LockUnit(other, pos, false) != 0) {
        held += "node " + std::to_string(pos) + " (second open); ";
      } else {
        storage::UnlockUnit(other, pos);
      }
    }
    storage::Core().errorCode = 0;
    return held;
  }

  // Changes a node on disk while the file is closed, then opens it shared.
  void Corrupt(std::uint64_t pos, const std::function<void(Bytes&)>& change) {
    ASSERT_EQ(storage::CloseFile(kSecond), 0);
    ASSERT_EQ(storage::CloseFile(file_), 0);
    Bytes b = ReadNodeFromDisk(pos);
    change(b);
    WriteNodeToDisk(pos, b);
    OpenShared();
  }
};

// Refusals and successes alike leave nothing locked.
TEST_F(SharedLocksTest, OrdinaryCallsReleaseWhatTheyLock) {
  Build({true, 10, 0, 0}, 120);  // a non-leaf root over a few leaves
  struct Case {
    const char* what;
    bool add;
    int key;
    std::uint64_t position;
    int answer;
  };
  const Case cases[] = {
      {"add of a present key", true, 7, 0x555000, kErrKeyExists},
      {"add of a new key", true, 500, 0x555000, 0},
      {"add of another new key", true, 121, 0x556000, 0},
      {"delete of a missing key", false, 999, 0x1000, 4},
      {"delete with another position", false, 8, 0x1000, 3},
      {"delete", false, 9, Position(9), 0},
  };
  for (const Case& c : cases) {
    const Bytes k = KeyOf(c.key);
    const int answer =
        c.add ? AddKey(file_, k.data(), c.position, 0) : DeleteKey(file_, k.data(), c.position, 0);
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(Held(), "") << c.what;
  }
}

// An entry that cannot be encoded into the node (here: comparison results no
// search gives) fails the insertion with 527; the node is given back
// although its buffer was already released.
TEST_F(SharedLocksTest, FailedEncodingReleasesTheNode) {
  Build({true, 10, 0, 0}, 5);  // one leaf root
  Member m;
  ASSERT_EQ(OpenMember(file_, m), 0);
  const std::uint64_t leaf = Root();
  ASSERT_EQ(LockNode(m, leaf), 0);
  NodeBuffer* b = ReadNodeIntoBuffer(m, leaf);
  ASSERT_NE(b, nullptr);
  NodeSearchResult place;
  place.entry = 1;
  place.order = -1;
  place.predecessorOrder = -1;
  const Bytes k = KeyOf(0);
  EXPECT_EQ(InsertIntoNode(m, b, place, k.data(), 0x999000, 0, leaf), 527);
  EXPECT_NE(StatusLog().find("Unexpected key comparison results"), std::string::npos);
  EXPECT_EQ(Held(), "");
}

// A deletion whose descent ends on one leaf and whose move to the right
// locks the next one, where the removal meets a damaged entry: the node
// that is locked then, not the leaf of the descent, is given back.
TEST_F(SharedLocksTest, FailedRemovalAfterMovingRightReleasesTheNodeMovedTo) {
  const IndexShape shape{true, 10, 0, 0x04};  // prefix compression
  Build(shape, 400);
  const Bytes rootBytes = ReadNodeFromDisk(Root());
  const DecodedNode root = DecodeNode(rootBytes, Root(), shape, Header().maxlfb());
  ASSERT_FALSE(root.leaf);
  ASSERT_GE(root.nkv, 2);
  const std::uint64_t before = root.positions[static_cast<std::size_t>(root.nkv - 2)];
  const std::uint64_t last = root.positions[static_cast<std::size_t>(root.nkv - 1)];
  const DecodedNode target = DecodeNode(ReadNodeFromDisk(last), last, shape, Header().maxlfb());
  ASSERT_GE(target.nkv, 2);

  // The root sends the keys of the last leaf to the leaf before it (as a
  // parent does that another process's split has not reached yet), so the
  // deletion moves right to find them.
  Corrupt(Root(), [&](Bytes& b) {
    std::uint8_t from[8];
    std::uint8_t to[8];
    for (int i = 0; i < 4; ++i) {
      from[i] = static_cast<std::uint8_t>(last >> (32 + 8 * i));
      from[4 + i] = static_cast<std::uint8_t>(last >> (8 * i));
      to[i] = static_cast<std::uint8_t>(before >> (32 + 8 * i));
      to[4 + i] = static_cast<std::uint8_t>(before >> (8 * i));
    }
    const auto it = std::search(b.begin() + 28, b.end(), from, from + 8);
    ASSERT_NE(it, b.end());
    std::copy(to, to + 8, it);
  });
  // In the last leaf, the second entry's prefix count (behind the first
  // entry of 8 + 1 + 10 bytes and its own position) reaches past the key.
  Corrupt(last, [](Bytes& b) { b[28 + 19 + 8] = 200; });

  const Bytes& k = target.keys[0];
  EXPECT_EQ(DeleteKey(file_, k.data(), target.positions[0], 0), 527);
  EXPECT_EQ(Held(), "");
}

// A file opened shared gets no whole-header write at close (its header is
// never marked), so every new root must carry the level count (offset 276
// of a 512-byte member header) to the disk itself, as it does rootnd and
// actcnt. 4-byte positions: there only the member's own fields are written.
TEST_F(SharedLocksTest, LevelCountReachesTheDiskWithEveryNewRoot) {
  Build({false, 10, 0, 0}, 0);
  ASSERT_EQ(Header().Size(), 512u);
  auto onDisk = [&](std::size_t offset) {
    std::ifstream in(dir_ + "/" + name_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::uint8_t b[4] = {};
    in.read(reinterpret_cast<char*>(b), 4);
    return U32(b);
  };
  std::uint32_t levels = 0;
  for (int i = 0; i < 3000; ++i) {
    const Bytes k = KeyOf(i);
    ASSERT_EQ(AddKey(file_, k.data(), Position(i), 0), 0);
    const std::uint32_t now = onDisk(storage::hdr::kTreelv);
    ASSERT_GE(now, levels) << "key " << i;
    levels = now;
    ASSERT_EQ(now, Header().treelv()) << "key " << i;
    ASSERT_EQ(onDisk(storage::hdr::kRootnd), Root()) << "key " << i;
    ASSERT_EQ(onDisk(storage::hdr::kActcnt), static_cast<std::uint32_t>(i + 1)) << "key " << i;
  }
  EXPECT_EQ(levels, 3u);
}

}  // namespace
}  // namespace idx::testing
