// Corrupt nodes on disk give 69 or 527 with their status-log lines, never a
// crash, a hang or a read outside the node.
#include <gtest/gtest.h>

#include <functional>

#include "index/index.h"
#include "index/test_support.h"
#include "index/tree.h"
#include "storage/block_cache.h"
#include "storage/engine_core.h"
#include "storage/files.h"

namespace idx::testing {
namespace {

class CorruptTest : public EngineTest {
 protected:
  // A huge unique index of 55 rising keys: a non-leaf root over two leaves.
  void Build() {
    CreateIndex({true, 10, 0, 0});
    for (unsigned i = 0; i < 55; ++i) {
      char b[16];
      std::snprintf(b, sizeof b, "%08u", i);
      const Bytes k = Key(b, 10);
      ASSERT_EQ(AddKey(file_, k.data(), 0x10000u * (i + 1), 0), 0);
    }
    root_ = DecodeNode(ReadNodeFromDisk(Root()), Root(), shape_, Header().maxlfb());
    ASSERT_EQ(root_.nkv, 2);
  }
  // Changes a node on disk while the file is closed (so no buffer holds it).
  void Corrupt(std::uint64_t pos, const std::function<void(Bytes&)>& change) {
    ASSERT_EQ(storage::CloseFile(file_), 0);
    Bytes b = ReadNodeFromDisk(pos);
    change(b);
    WriteNodeToDisk(pos, b);
    ASSERT_EQ(storage::OpenFile(file_, name_, 0x0002), 0);
  }
  int Find(const char* text, FindMode mode = FindMode::kGreaterEqual) {
    const Bytes k = Key(text, 10);
    Bytes out(10);
    const std::uint64_t p = FindKey(file_, k.data(), mode, out.data());
    EXPECT_EQ(p, 0u);
    return storage::Core().errorCode;
  }
  int Add(const char* text) {
    const Bytes k = Key(text, 10);
    return AddKey(file_, k.data(), 0x7770000, 0);
  }
  bool Logged(const std::string& text) { return StatusLog().find(text) != std::string::npos; }
  bool MarkedForRebuild() { return Header().updmrk() == storage::kUpdmrkRebuild; }

  DecodedNode root_;
};

// A node buffer holding a change (state "y") at the close of a file whose
// header says it is clean (marker 0): the close answers kErrCorruptIndex, marks the file
// for rebuild and logs "Error on close file".
TEST_F(CorruptTest, ChangedNodeOfACleanFileAtCloseGives527) {
  Build();
  ASSERT_EQ(storage::CloseFile(file_), 0);
  ASSERT_EQ(storage::OpenFile(file_, name_, 0x0002), 0);
  ASSERT_EQ(Header().updmrk(), storage::kUpdmrkClean);
  Member m;
  ASSERT_EQ(OpenMember(file_, m), 0);
  NodeBuffer* b = ReadNodeIntoBuffer(m, Root());
  ASSERT_NE(b, nullptr);
  b->changed = true;
  EXPECT_EQ(storage::CloseFile(file_), kErrCorruptIndex);
  EXPECT_NE(StatusLog().find("Error on close file. locale:13  systemCode:0  errorCode: 527\n"),
            std::string::npos)
      << StatusLog();
  EXPECT_EQ(storage::OpenFile(file_, name_, 0x0002), kErrNotClosed);  // marked 0x52 on disk
  EXPECT_EQ(Header().updmrk(), storage::kUpdmrkRebuild);
}

TEST_F(CorruptTest, NodeOfAnotherMemberGives69AfterThreeReads) {
  Build();
  const std::uint64_t leaf = root_.positions[0];
  Corrupt(leaf, [](Bytes& b) { b[16] = 5; });
  EXPECT_EQ(Find("00000001"), 69);
  char line[64];
  std::snprintf(line, sizeof line, "E69: f#=1 km=0 bm=5 node=%xx", static_cast<unsigned>(leaf));
  EXPECT_TRUE(Logged(line)) << StatusLog();
  EXPECT_TRUE(Logged("t.idx"));
  EXPECT_EQ(Add("00000002"), 69);
  // The other leaf is still reachable.
  EXPECT_EQ(FindKey(file_, Key("00000054", 10).data(), FindMode::kEqual, nullptr), 0x10000u * 55);
}

TEST_F(CorruptTest, FreedNodeIsAcceptedButNeverUsed) {
  Build();
  // A freed node at the end of the delete stack: another member byte,
  // predsr all ones, sucesr 0.
  Corrupt(Root(), [](Bytes& b) {
    b[16] = 9;
    for (std::size_t i = 4; i < 8; ++i) b[i] = 0xFF;
    for (std::size_t i = 24; i < 28; ++i) b[i] = 0xFF;
  });
  EXPECT_EQ(Find("00000001"), 527);
  EXPECT_FALSE(Logged("E69"));
  EXPECT_TRUE(Logged("Deleted node found in upper level...: -196"));  // message number -3 appended as -196
  EXPECT_EQ(Add("00000002"), 527);
  EXPECT_TRUE(Logged("Unexpected deleted node during iaddkey in file..."));
}

TEST_F(CorruptTest, BadCountsAreRefused) {
  Build();
  Corrupt(root_.positions[1], [](Bytes& b) {
    b[8] = 0x60;
    b[9] = 0xEA;
  });  // nkv 60000
  EXPECT_EQ(Find("00000054"), 527);
  EXPECT_TRUE(Logged("Invalid node control fields"));
  EXPECT_TRUE(Logged("t.idx [0]: 527"));
  EXPECT_TRUE(MarkedForRebuild());
}

// The first read after the open takes the node from the file, the next one
// from the block cache below the node buffers: both refuse it alike, with
// the same answer and the same line.
TEST_F(CorruptTest, BadCountsAreRefusedAlikeFromTheFileAndFromTheBlockCache) {
  Build();
  const std::uint64_t leaf = root_.positions[1];
  const int nbytes = DecodeNode(ReadNodeFromDisk(leaf), leaf, shape_, Header().maxlfb()).nbytes;
  Corrupt(leaf, [](Bytes& b) {
    b[8] = 0x60;
    b[9] = 0xEA;
  });  // nkv 60000
  char line[128];
  std::snprintf(line, sizeof line,
                "Invalid node control fields: nkv=60000 nbytes=%d node=0000-%08xx m=0...\n", nbytes,
                static_cast<unsigned>(leaf));
  const auto lines = [&] {
    const std::string log = StatusLog();
    int n = 0;
    for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  const storage::FileControlBlock* host = storage::GetControlBlock(file_)->host;
  const auto cached = [&] {
    for (const storage::CachedBlock& b : storage::Core().blockCache.blocks) {
      if (b.owner == host && b.pos == leaf) return true;
    }
    return false;
  };
  ASSERT_TRUE(host->blockCached);
  ASSERT_FALSE(cached());
  ASSERT_EQ(lines(), 0);
  EXPECT_EQ(Find("00000054"), 527);
  EXPECT_EQ(lines(), 1) << StatusLog();
  EXPECT_TRUE(MarkedForRebuild());
  ASSERT_TRUE(cached());
  EXPECT_EQ(Find("00000054"), 527);
  EXPECT_EQ(lines(), 2) << StatusLog();
}

TEST_F(CorruptTest, BytesInUseBeyondTheNodeAreRefused) {
  Build();
  Corrupt(root_.positions[0], [](Bytes& b) {
    b[10] = 0xFF;
    b[11] = 0x7F;
  });
  EXPECT_EQ(Find("00000001"), 527);
  Bytes out(10);
  EXPECT_EQ(FirstKey(file_, out.data()), 0u);
  EXPECT_EQ(storage::Core().errorCode, 527);
}

TEST_F(CorruptTest, ZeroChildPosition) {
  Build();
  Corrupt(Root(), [](Bytes& b) {
    for (std::size_t i = 0; i < 8; ++i) b[28 + i] = 0;
  });
  EXPECT_EQ(Find("00000001"), 527);
  EXPECT_TRUE(Logged("Zero node pointer in index"));
  EXPECT_EQ(Add("00000002"), 527);
  Bytes out(10);
  EXPECT_EQ(FirstKey(file_, out.data()), 0u);
  EXPECT_EQ(storage::Core().errorCode, 527);
  EXPECT_TRUE(Logged("No leaf node found during frskey...: 11"));
}

TEST_F(CorruptTest, NonLeafWithExceptionMarks) {
  Build();
  Corrupt(Root(), [](Bytes& b) { b[12] = 1; });
  EXPECT_EQ(Find("00000001"), 527);
  EXPECT_TRUE(Logged("Invalid numexc node control field..."));
}

TEST_F(CorruptTest, LoopOfRightLinksEnds) {
  Build();
  const std::uint64_t left = root_.positions[0];
  const std::uint64_t right = root_.positions[1];
  // The right leaf claims a high key below everything and links back left.
  Corrupt(right, [&](Bytes& b) {
    for (std::size_t i = 0; i < 10; ++i) b[28 + 980 + i] = 0;
    b[0] = static_cast<std::uint8_t>(left);
    b[1] = static_cast<std::uint8_t>(left >> 8);
    b[2] = static_cast<std::uint8_t>(left >> 16);
    b[3] = static_cast<std::uint8_t>(left >> 24);
  });
  EXPECT_EQ(Find("ZZZ"), 527);
  EXPECT_TRUE(Logged("Index node loop found in fndkey..."));
  EXPECT_EQ(Add("ZZZ"), 527);
  EXPECT_TRUE(Logged("MOVRGT limit...: 527"));
}

TEST_F(CorruptTest, FifteenNonLeafLevelsTakeNoKeys) {
  CreateIndex({true, 10, 0, 0});
  ASSERT_EQ(Add("A"), 0);  // a first root, so that the file has nodes
  ASSERT_EQ(storage::CloseFile(file_), 0);
  // A chain of 15 one-entry non-leaf nodes over an empty leaf, behind the file.
  LoadFile();
  const std::uint64_t base = (image_.size() + 1023) / 1024 * 1024;
  DropFile();
  for (std::uint64_t level = 0; level < 16; ++level) {
    Bytes b(1024, 0);
    const bool leaf = level == 15;
    b[17] = leaf ? 1 : 0;
    if (leaf) {
      for (std::size_t i = 0; i < 10; ++i) b[28 + 980 + i] = 0xFF;
    } else {
      const std::uint64_t child = base + 1024u * (level + 1);
      b[8] = 1;
      b[10] = 18;
      b[28 + 4] = static_cast<std::uint8_t>(child);
      b[28 + 5] = static_cast<std::uint8_t>(child >> 8);
      b[28 + 6] = static_cast<std::uint8_t>(child >> 16);
      b[28 + 7] = static_cast<std::uint8_t>(child >> 24);
      for (std::size_t i = 0; i < 10; ++i) b[28 + 8 + i] = 0xFF;
    }
    WriteNodeToDisk(base + 1024u * level, b);
  }
  ASSERT_EQ(storage::OpenFile(file_, name_, 0x0002), 0);
  Header().SetPos(storage::HeaderPos::kRootnd, base);
  EXPECT_EQ(Root(), base);
  EXPECT_EQ(Add("B"), 527);
  EXPECT_EQ(DecodeNode(ReadNodeFromDisk(base), base, shape_, 980).nkv, 1);
  EXPECT_TRUE(Logged("Too many levels in b-tree structure...: 15"));
}

TEST_F(CorruptTest, ParentThatLostItsChildEndsTheSplitWith527) {
  Build();
  const std::uint64_t left = root_.positions[0];
  // The root's last entry points to the left leaf instead of the right one:
  // searches still reach the right leaf by moving right, but its split finds
  // no parent entry, and rebuilding the path never meets the right leaf.
  Corrupt(Root(), [&](Bytes& b) {
    const std::size_t e2 = 28 + 18;
    for (std::size_t i = 0; i < 4; ++i) b[e2 + 4 + i] = static_cast<std::uint8_t>(left >> (8 * i));
  });
  int err = 0;
  char t[16];
  for (int i = 55; i < 200 && err == 0; ++i) {
    std::snprintf(t, sizeof t, "%08d", i);
    err = Add(t);
    if (err == 0) {
      EXPECT_EQ(FindKey(file_, Key(t, 10).data(), FindMode::kEqual, nullptr), 0x7770000u);
    }
  }
  EXPECT_EQ(err, 527);
  // The split itself was written: its keys stay reachable through the links.
  EXPECT_EQ(FindKey(file_, Key(t, 10).data(), FindMode::kEqual, nullptr), 0x7770000u);
  EXPECT_EQ(FindKey(file_, Key("00000060", 10).data(), FindMode::kEqual, nullptr), 0x7770000u);
  EXPECT_TRUE(Logged("Could not adjust path: 617"));
  EXPECT_TRUE(Logged("Parent-Child branch error: 1"));
  // The report names the parent (the root), the entry its search stopped at
  // (entry 2, which now points to the left leaf), the split right leaf, the
  // child found instead, and [root changed, tries].
  const std::uint64_t right = root_.positions[1];
  char report[120];
  std::snprintf(report, sizeof report, "U%04x-%08xx E2 O%04x-%08xx N%04x-%08xx [0,1]",
                static_cast<unsigned>(Root() >> 32), static_cast<unsigned>(Root() & 0xFFFFFFFFu),
                static_cast<unsigned>(right >> 32), static_cast<unsigned>(right & 0xFFFFFFFFu),
                static_cast<unsigned>(left >> 32), static_cast<unsigned>(left & 0xFFFFFFFFu));
  EXPECT_TRUE(Logged(report)) << report << "\n" << StatusLog();
  EXPECT_TRUE(MarkedForRebuild());
}

TEST_F(CorruptTest, HeaderKeyParametersThatDoNotFitTheNodeAreRefused) {
  Build();
  Header().set_maxlfb(2000);
  EXPECT_EQ(Find("00000001"), 527);
  EXPECT_TRUE(Logged("Invalid key parameters in index header"));
  EXPECT_EQ(Add("00000002"), 527);
}

using CorruptDeathTest = CorruptTest;

TEST_F(CorruptDeathTest, WritingAnotherMembersNodeEndsTheProcess) {
  Build();
  EXPECT_EXIT(
      {
        Member m;
        if (OpenMember(file_, m) != 0) std::exit(1);
        NodeBuffer* b = ReadNodeIntoBuffer(m, Root());
        if (b == nullptr) std::exit(2);
        b->node.nodmbr = 7;
        StoreChangedNode(m, b, b->node.nkv, false, true);
        std::exit(3);
      },
      ::testing::ExitedWithCode(230), "");
  // Deletion mode 2 is not offered: 8989 ends the process.
  const Bytes k = Key("00000001", 10);
  EXPECT_EXIT(DeleteKey(file_, k.data(), 0x20000, 0x82), ::testing::ExitedWithCode(8989 & 0xFF), "");
}

}  // namespace
}  // namespace idx::testing
