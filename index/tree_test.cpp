// Index trees against the bytes in the file: the node format and its
// compression, leaf and non-leaf capacities, split points, new roots, the
// member header counters, the prefix cases of insertion and deletion.
#include <gtest/gtest.h>

#include <cstring>

#include "index/index.h"
#include "index/key_value.h"
#include "index/test_support.h"
#include "index/tree.h"
#include "storage/block_cache.h"
#include "storage/engine_core.h"
#include "storage/files.h"

namespace idx::testing {
namespace {

// Drives the index through its public calls and compares the nodes left on disk, raw or decoded,
// with values worked out by hand. A test creates an index with a chosen key length, duplicate rule
// and compression, adds keys in an order that forces one situation, and reads the tree from
// Root(). The helpers take file number and shape from the fixture, so CreateIndex has to run
// before them. The numbers rest on one layout: a node has 1024 bytes, its entries start at byte
// 28, and an uncompressed entry with a 10-byte key takes 8 + 10 = 18.
constexpr std::uint64_t kRec = 0x10000;  // record positions kRec * i

// The position of record number n; the tests count records from 1 up.
constexpr std::uint64_t RecordPos(int n) { return kRec * static_cast<std::uint64_t>(n); }

class TreeTest : public EngineTest {
 protected:
  DecodedNode Node(std::uint64_t pos) {
    return DecodeNode(ReadNodeFromDisk(pos), pos, shape_, Header().maxlfb());
  }
  void Add(const std::string& text, std::uint64_t pos, int expected = 0) {
    const Bytes k = Key(text, shape_.keylen);
    EXPECT_EQ(AddKey(file_, k.data(), pos, kOptMustBeIndex), expected) << text;
  }
  void AddNumber(int i, std::uint64_t pos) {
    char b[32];
    std::snprintf(b, sizeof b, "%08d", i);
    Add(b, pos);
  }
};

TEST_F(TreeTest, WorkedExampleBytesOnDisk) {
  CreateIndex({true, 10, 0, 0x0C});
  EXPECT_EQ(Header().maxlfb(), 968);
  EXPECT_EQ(Header().maxnlb(), 996);
  Add("ABCDE", 1024);
  Add("ABCDEFGH", 2048);
  Add("AXYZ", 3072);
  const Bytes b = ReadNodeFromDisk(Root());
  EXPECT_EQ(b[8] | b[9] << 8, 3);     // nkv
  EXPECT_EQ(b[10] | b[11] << 8, 41);  // nbytes
  EXPECT_EQ(b[17], 1);                // leaf
  const std::uint8_t entries[] = {
      0, 0, 0, 0, 0, 0x04, 0, 0, 0, 5, 'A', 'B', 'C', 'D', 'E',  // entry 1
      0, 0, 0, 0, 0, 0x08, 0, 0, 5, 2, 'F', 'G', 'H',            // entry 2
      0, 0, 0, 0, 0, 0x0C, 0, 0, 1, 6, 'X', 'Y', 'Z',            // entry 3
  };
  EXPECT_EQ(std::memcmp(b.data() + 28, entries, sizeof entries), 0);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(b[996 + i], 0xFF) << i;  // the high key
}

TEST_F(TreeTest, BlankKeyAndPadLimitedPrefix) {
  CreateIndex({true, 10, 0, 0x0C});
  Add("", 1024);  // ten blanks: prefix 0, pad 10, nothing stored
  Add("PQRST", 2048);
  Add("PQRST  XYZ", 3072);  // shares 7 bytes, the previous ends in 5 pads
  const Bytes b = ReadNodeFromDisk(Root());
  EXPECT_EQ(b[28 + 8], 0);
  EXPECT_EQ(b[28 + 9], 10);
  const int e3 = 28 + 10 + 15;
  EXPECT_EQ(b[e3 + 8], 5);  // prefix 5, not 7
  EXPECT_EQ(b[e3 + 9], 0);
  EXPECT_EQ(std::memcmp(b.data() + e3 + 10, "  XYZ", 5), 0);
}

TEST_F(TreeTest, FirstKeyMakesALeafRoot) {
  CreateIndex({true, 10, 0, 0});
  EXPECT_EQ(Root(), 0u);
  EXPECT_EQ(Header().treelv(), 0u);
  Add("K", 4096);
  const std::uint64_t root = Root();
  EXPECT_NE(root, 0u);
  EXPECT_EQ(root % 1024, 0u);
  EXPECT_EQ(Header().Pos(storage::HeaderPos::kLfnode), root);
  EXPECT_EQ(Header().treelv(), 1u);
  EXPECT_EQ(ActiveCount(), 1u);
  const DecodedNode n = Node(root);
  EXPECT_TRUE(n.leaf);
  EXPECT_EQ(n.nkv, 1);
  EXPECT_EQ(n.highKey, Bytes(10, 0xFF));
  EXPECT_EQ(n.positions[0], 4096u);
  // Uncompressed unique leaf of a huge file: entry 3 at offset 36, its key at 44.
  Add("L", 8192);
  Add("M", 12288);
  const Bytes b = ReadNodeFromDisk(root);
  EXPECT_EQ(b[28 + 36 + 5], 0x30);  // 12288 = 0x3000, low half second
  EXPECT_EQ(b[28 + 44], 'M');
}

TEST_F(TreeTest, LeafSplitsIntoHalvesForScatteredKeys) {
  CreateIndex({true, 10, 0, 0});
  // Alternate ends so that the run counter stays small.
  int lo = 0;
  int hi = 54;
  for (int i = 0; i < 54; ++i) AddNumber(i % 2 == 0 ? lo++ : hi--, RecordPos(i + 1));
  const std::uint64_t leafRoot = Root();
  EXPECT_EQ(Node(leafRoot).nkv, 54);
  EXPECT_EQ(Node(leafRoot).nbytes, 972);
  EXPECT_EQ(Header().treelv(), 1u);
  AddNumber(lo, RecordPos(55));  // the 55th key splits
  const DecodedNode root = Node(Root());
  ASSERT_FALSE(root.leaf);
  EXPECT_EQ(Header().treelv(), 2u);
  ASSERT_EQ(root.nkv, 2);
  EXPECT_EQ(root.positions[0], leafRoot);
  EXPECT_EQ(root.keys[1], Bytes(10, 0xFF));
  const DecodedNode left = Node(root.positions[0]);
  const DecodedNode right = Node(root.positions[1]);
  EXPECT_EQ(left.nkv, 28);
  EXPECT_EQ(right.nkv, 27);
  EXPECT_EQ(root.keys[0], left.keys.back());
  EXPECT_EQ(left.highKey, left.keys.back());
  EXPECT_EQ(right.highKey, Bytes(10, 0xFF));
  EXPECT_EQ(left.sucesr, right.pos);
  EXPECT_EQ(right.predsr, left.pos);
  EXPECT_EQ(ActiveCount(), 55u);
}

TEST_F(TreeTest, RisingAndFallingRunsSplitAtSixSeventhsAndOneSeventh) {
  CreateIndex({true, 10, 0, 0});
  for (int i = 0; i < 55; ++i) AddNumber(i, RecordPos(i + 1));
  DecodedNode root = Node(Root());
  ASSERT_EQ(root.nkv, 2);
  EXPECT_EQ(Node(root.positions[0]).nkv, 47);
  EXPECT_EQ(Node(root.positions[1]).nkv, 8);
}

TEST_F(TreeTest, FallingRunSplitsAtOneSeventh) {
  CreateIndex({true, 10, 0, 0});
  for (int i = 0; i < 55; ++i) AddNumber(1000 - i, RecordPos(i + 1));
  DecodedNode root = Node(Root());
  ASSERT_EQ(root.nkv, 2);
  EXPECT_EQ(Node(root.positions[0]).nkv, 8);
  EXPECT_EQ(Node(root.positions[1]).nkv, 47);
}

TEST_F(TreeTest, NonLeafTakes55EntriesAndTheNextSplitsIt) {
  CreateIndex({true, 10, 0, 0});
  int maxRootEntries = 0;
  int i = 0;
  while (Header().treelv() < 3 && i < 10000) {
    AddNumber(i, RecordPos(i + 1));
    ++i;
    if (Header().treelv() == 2) maxRootEntries = std::max(maxRootEntries, Node(Root()).nkv);
  }
  EXPECT_EQ(Header().treelv(), 3u);
  EXPECT_EQ(maxRootEntries, 55);
  const DecodedNode root = Node(Root());
  EXPECT_EQ(root.nkv, 2);
  // A rising run splits the non-leaf at 6/7 as well: 48 of 56 stay.
  EXPECT_EQ(Node(root.positions[0]).nkv, 48);
  EXPECT_EQ(Node(root.positions[1]).nkv, 8);
  Model model;
  for (int j = 0; j < i; ++j) {
    char b[32];
    std::snprintf(b, sizeof b, "%08d", j);
    model[Key(b, 10)] = RecordPos(j + 1);
  }
  EXPECT_EQ(CheckTree(*this, model), "");
}

// An uncompressed node whose entries reach past its bytes in use (counts
// checked at its read, so only a node changed wrongly in memory): the search
// reports it and answers nothing, instead of reading the bytes behind.
TEST_F(TreeTest, SearchRefusesAnUncompressedNodeWhoseEntriesPassItsBytes) {
  CreateIndex({true, 10, 0, 0});
  for (int n = 1; n <= 5; ++n) Add(("k" + std::to_string(n)).c_str(), RecordPos(n));
  Member m;
  ASSERT_EQ(OpenMember(file_, m), 0);
  NodeBuffer* buffer = ReadNodeIntoBuffer(m, Root());
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(buffer->node.nkv, 5);
  buffer->node.nbytes -= 1;
  const Bytes target = Key("k3", 10);
  NodeSearchResult place;
  EXPECT_EQ(MoveRightAlongLevel(m, buffer, target.data(), place), nullptr);
  EXPECT_EQ(storage::Core().errorCode, kErrCorruptIndex);
  EXPECT_NE(StatusLog().find("expval[232]: kl=10 n=5 nkv=5"), std::string::npos) << StatusLog();
}

// Below the node buffers, the block cache keeps the block of an upper node
// longer than a leaf's, whether the node comes from the file or from the
// cache (where the read's place is trusted without a lookup).
TEST_F(TreeTest, UpperNodesAreKeptLongerInTheBlockCacheLeavesAreNot) {
  CreateIndex({true, 10, 0, 0});
  for (int i = 0; i < 55; ++i) AddNumber(i, RecordPos(i + 1));
  const DecodedNode root = Node(Root());
  ASSERT_EQ(root.nkv, 2);
  ASSERT_EQ(storage::CloseFile(file_), 0);
  ASSERT_EQ(storage::OpenFile(file_, name_, 0x0002), 0);  // nothing cached, nothing in a buffer
  const storage::FileControlBlock* host = storage::GetControlBlock(file_)->host;
  ASSERT_TRUE(host->blockCached);
  storage::BlockCache& cache = storage::Core().blockCache;
  const auto block = [&](std::uint64_t pos) -> storage::CachedBlock* {
    for (storage::CachedBlock& b : cache.blocks) {
      if (b.owner == host && b.pos == pos) return &b;
    }
    return nullptr;
  };
  Member m;
  ASSERT_EQ(OpenMember(file_, m), 0);
  for (const std::uint64_t pos : {Root(), root.positions[0]}) {
    const bool upper = pos == Root();
    SCOPED_TRACE(upper ? "the root" : "a leaf");
    ASSERT_EQ(block(pos), nullptr);
    NodeBuffer* b = ReadNodeIntoBuffer(m, pos);  // from the file
    ASSERT_NE(b, nullptr);
    ASSERT_NE(block(pos), nullptr);
    EXPECT_EQ(block(pos)->spared, upper ? storage::kKeptPasses : 0);
    block(pos)->spared = 0;
    ReleaseNodeBuffer(State()->pool, b);
    b = ReadNodeIntoBuffer(m, pos);  // from the block cache
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(block(pos)->spared, upper ? storage::kKeptPasses : 0);
  }
}

// The place the search of an uncompressed leaf answers, for every node size
// from 1 to 24 entries and every target: below all, equal to each entry,
// between two and above all. The entry is the first not below the target
// (nkv + 1 behind the last), order its comparison and predecessorOrder that
// with the entry before it (0 for the first), which the encoding relies on.
TEST_F(TreeTest, UncompressedLeafSearchAnswersThePlaceOfEveryTarget) {
  CreateIndex({true, 10, 0, 0});
  std::vector<Bytes> keys;
  for (int n = 1; n <= 24; ++n) {
    char b[32];
    std::snprintf(b, sizeof b, "k%03d", 2 * n);
    keys.push_back(Key(b, 10));
    Add(b, RecordPos(n));
    Member m;
    ASSERT_EQ(OpenMember(file_, m), 0);
    for (int t = 1; t <= 2 * n + 2; ++t) {
      char b2[32];
      std::snprintf(b2, sizeof b2, "k%03d", t);
      const Bytes target = Key(b2, 10);
      NodeBuffer* buffer = ReadNodeIntoBuffer(m, Root());
      ASSERT_NE(buffer, nullptr);
      ASSERT_TRUE(buffer->node.leaf);
      NodeSearchResult place;
      ASSERT_EQ(MoveRightAlongLevel(m, buffer, target.data(), place), buffer) << n << " " << t;
      int e = 1;
      while (e <= n && CompareKeys(target.data(), keys[static_cast<std::size_t>(e - 1)].data(), 10) > 0) ++e;
      const int before =
          e > 1 ? CompareKeys(target.data(), keys[static_cast<std::size_t>(e - 2)].data(), 10) : 0;
      SCOPED_TRACE(::testing::Message() << "entries " << n << " target " << t);
      EXPECT_EQ(place.entry, e);
      if (e > n) {
        EXPECT_EQ(place.answer, NodeAnswer::kNotHere);
        EXPECT_EQ(place.order, before);
        EXPECT_EQ(place.predecessorOrder, before);
        continue;
      }
      EXPECT_EQ(place.answer, NodeAnswer::kEntry);
      EXPECT_EQ(place.order, CompareKeys(target.data(), keys[static_cast<std::size_t>(e - 1)].data(), 10));
      // A target equal to an entry the halving met carries no comparison
      // with the entry before it; encoding never uses it then.
      if (place.order != 0) {
        EXPECT_EQ(place.predecessorOrder, before);
      }
      EXPECT_EQ(place.predecessorPad, 0);
      EXPECT_EQ(buffer->node.cur.entry, e);
    }
  }
}

TEST_F(TreeTest, UniqueAndDuplicateRules) {
  CreateIndex({true, 18, 1, 0});
  Add("SMITH", 0x2000);
  Add("SMITH", 0x1000);
  Add("SMITH", 0x1000, 2);  // same key and same position
  Add("SMITH", 0, 28);
  const DecodedNode n = Node(Root());
  ASSERT_EQ(n.nkv, 2);
  EXPECT_EQ(n.positions[0], 0x1000u);  // ordered by position
  EXPECT_EQ(n.positions[1], 0x2000u);
  // With duplicates allowed, the last 8 of the 18 key bytes hold the record position, high byte
  // first. Plain byte comparison then puts equal names in position order, whatever the order of
  // insertion.
  const std::uint8_t suffix[8] = {0, 0, 0, 0, 0, 0, 0x10, 0};
  EXPECT_EQ(std::memcmp(n.keys[0].data() + 10, suffix, 8), 0);
  EXPECT_EQ(ActiveCount(), 2u);
}

TEST_F(TreeTest, UniqueIndexRefusesAPresentKeyUnlessReplacing) {
  CreateIndex({false, 10, 0, 0});
  Add("JONES", 0x1000);
  Add("JONES", 0x3000, 2);
  const Bytes k = Key("JONES", 10);
  EXPECT_EQ(AddKey(file_, k.data(), 0x3000, kOptReplace), 0);
  const DecodedNode n = Node(Root());
  ASSERT_EQ(n.nkv, 1);
  EXPECT_EQ(n.positions[0], 0x3000u);
  EXPECT_EQ(ActiveCount(), 1u);
}

TEST_F(TreeTest, AllOnesKeyIsStored) {
  CreateIndex({true, 10, 0, 0});
  const Bytes ones(10, 0xFF);
  EXPECT_EQ(AddKey(file_, ones.data(), 0x1000, 0), 0);
  Add("A", 0x2000);
  // This key equals the high key of the rightmost leaf. The search may send only a target above
  // the high key to the right; an equal one has to be looked up here.
  EXPECT_EQ(FindKey(file_, ones.data(), FindMode::kEqual, nullptr), 0x1000u);
  EXPECT_EQ(AddKey(file_, ones.data(), 0x3000, 0), 2);
}

TEST_F(TreeTest, PrefixRecompressionOfTheFollowingEntry) {
  CreateIndex({true, 3, 0, 0x04});
  Add("ABC", 0x1000);
  Add("ADE", 0x2000);
  const int before = Node(Root()).nbytes;
  Add("ADA", 0x3000);
  const Bytes b = ReadNodeFromDisk(Root());
  const int e2 = 28 + 8 + 1 + 3;  // ABC: position, prefix 0, ABC
  EXPECT_EQ(b[e2 + 8], 1);        // ADA: prefix 1, DA
  EXPECT_EQ(b[e2 + 9], 'D');
  EXPECT_EQ(b[e2 + 10], 'A');
  const int e3 = e2 + 8 + 1 + 2;
  EXPECT_EQ(b[e3 + 8], 2);  // ADE: prefix 2, E
  EXPECT_EQ(b[e3 + 9], 'E');
  const DecodedNode n = Node(Root());
  EXPECT_EQ(n.nbytes, before + (8 + 1 + 2) - 1);
  EXPECT_EQ(n.keys[2], Key("ADE", 3));
}

TEST_F(TreeTest, DeletionReexpandsThePrefixOfTheFollowingEntry) {
  CreateIndex({true, 3, 0, 0x04});
  Add("AAA", 0x1000);
  Add("ABC", 0x2000);
  Add("ABD", 0x3000);
  const Bytes k = Key("ABC", 3);
  EXPECT_EQ(DeleteKey(file_, k.data(), 0x2000, 0x81), 0);
  const Bytes b = ReadNodeFromDisk(Root());
  const int e2 = 28 + 12;
  EXPECT_EQ(b[e2 + 8], 1);  // ABD: prefix 1, stored BD
  EXPECT_EQ(b[e2 + 9], 'B');
  EXPECT_EQ(b[e2 + 10], 'D');
  // ABD was prefix 2 and D behind ABC. Its new neighbour AAA shares only the first A, so the B has
  // to be stored again; with the old prefix, ABD would decode as AAD.
  EXPECT_EQ(Node(Root()).nbytes, 12 + 11);
  EXPECT_EQ(ActiveCount(), 2u);
}

TEST_F(TreeTest, DeletionWithEqualPrefixesIsAPlainRemoval) {
  CreateIndex({true, 3, 0, 0x04});
  Add("ABC", 0x1000);
  Add("ABD", 0x2000);
  Add("ABE", 0x3000);
  const Bytes k = Key("ABD", 3);
  EXPECT_EQ(DeleteKey(file_, k.data(), 0x2000, 0x81), 0);
  const Bytes b = ReadNodeFromDisk(Root());
  // ABE shares 2 bytes with ABD and also with ABC, so its 10 bytes stay as they are and just move
  // up.
  EXPECT_EQ(b[28 + 12 + 8], 2);
  EXPECT_EQ(b[28 + 12 + 9], 'E');
  EXPECT_EQ(Node(Root()).nbytes, 12 + 10);
}

TEST_F(TreeTest, DeleteAnswersAndTheEmptiedRoot) {
  CreateIndex({true, 18, 1, 0});
  Add("ONLY", 0x1000);
  const Bytes k = Key("ONLY", 18);
  EXPECT_EQ(DeleteKey(file_, k.data(), 0x2000, 0x81), 4);  // the suffix makes it another key
  Add("ONLY", 0x2000);
  const Bytes other = Key("OTHER", 18);
  EXPECT_EQ(DeleteKey(file_, other.data(), 0x1000, 0x81), 4);
  EXPECT_EQ(DeleteKey(file_, k.data(), 0x1000, 0x81), 0);
  EXPECT_EQ(DeleteKey(file_, k.data(), 0x2000, 0x81), 0);
  const DecodedNode n = Node(Root());
  // The emptied root stays in place with its all-ones high key, so a search ends as not found
  // without an error, and the next insertion has a node to go into.
  EXPECT_EQ(n.nkv, 0);
  EXPECT_EQ(n.highKey, Bytes(18, 0xFF));
  EXPECT_EQ(ActiveCount(), 0u);
  Bytes out(18);
  EXPECT_EQ(FirstKey(file_, out.data()), 0u);
  EXPECT_EQ(storage::Core().errorCode, 0);
  Add("AGAIN", 0x3000);
  EXPECT_EQ(Node(Root()).nkv, 1);
}

TEST_F(TreeTest, DeleteWithAnotherPositionInAUniqueIndexAnswers3) {
  CreateIndex({true, 10, 0, 0});
  Add("KEY", 0x1000);
  const Bytes k = Key("KEY", 10);
  // A unique key carries no suffix, so the key itself is found and the position then differs: the
  // answer is 3 instead of 4, and the entry stays.
  EXPECT_EQ(DeleteKey(file_, k.data(), 0x2000, 0x81), 3);
  EXPECT_NE(StatusLog().find("KMAT_ERR:   indx: 0 1000x  call: 0 2000x"), std::string::npos);
  EXPECT_EQ(Node(Root()).nkv, 1);
}

TEST_F(TreeTest, DeletingTheLastEntryOfALeafKeepsHighKeyAndSeparator) {
  CreateIndex({true, 10, 0, 0});
  for (int i = 0; i < 55; ++i) AddNumber(i, RecordPos(i + 1));
  const DecodedNode root = Node(Root());
  const DecodedNode left = Node(root.positions[0]);
  const Bytes last = left.keys.back();
  EXPECT_EQ(DeleteKey(file_, last.data(), left.positions.back(), 0x81), 0);
  EXPECT_EQ(Node(root.positions[0]).highKey, last);
  EXPECT_EQ(Node(Root()).keys[0], last);
  EXPECT_EQ(Node(root.positions[0]).nkv, 46);
}

TEST_F(TreeTest, FindModesAtTheEdges) {
  CreateIndex({true, 10, 0, 0});
  EXPECT_EQ(FindKey(file_, Key("A", 10).data(), FindMode::kGreaterEqual, nullptr), 0u);
  EXPECT_EQ(FirstKey(file_, nullptr), 0u);
  EXPECT_EQ(storage::Core().errorCode, 0);
  Add("B", 0x1000);
  Add("D", 0x2000);
  Bytes out(10);
  EXPECT_EQ(FindKey(file_, Key("A", 10).data(), FindMode::kLess, out.data()), 0u);
  EXPECT_EQ(FindKey(file_, Key("B", 10).data(), FindMode::kLessEqual, out.data()), 0x1000u);
  EXPECT_EQ(FindKey(file_, Key("C", 10).data(), FindMode::kLessEqual, out.data()), 0x1000u);
  EXPECT_EQ(FindKey(file_, Key("D", 10).data(), FindMode::kLess, out.data()), 0x1000u);
  EXPECT_EQ(FindKey(file_, Key("B", 10).data(), FindMode::kGreater, out.data()), 0x2000u);
  EXPECT_EQ(out, Key("D", 10));
  EXPECT_EQ(FindKey(file_, Key("D", 10).data(), FindMode::kGreater, out.data()), 0u);
  EXPECT_EQ(FindKey(file_, Key("C", 10).data(), FindMode::kEqual, out.data()), 0u);
  // NextKeyOfMember on the last key answers nothing and stays there.
  EXPECT_EQ(FirstKey(file_, out.data()), 0x1000u);
  EXPECT_EQ(NextKey(file_, out.data()), 0x2000u);
  EXPECT_EQ(NextKey(file_, out.data()), 0u);
  EXPECT_EQ(NextKey(file_, out.data()), 0u);
  EXPECT_EQ(CurrentKeyPosition(file_)->entry, 2);
}

TEST_F(TreeTest, DataFileIsRefused) {
  ASSERT_EQ(storage::CreateDataFile(5, "d.dat", 64, 4096, 0x0003, nullptr), 0);
  const Bytes k = Key("X", 10);
  EXPECT_EQ(AddKey(5, k.data(), 0x1000, kOptMustBeIndex), 48);
  EXPECT_EQ(DeleteKey(5, k.data(), 0x1000, 0x81), 48);
}

TEST_F(TreeTest, TreeSurvivesCloseAndReopen) {
  CreateIndex({false, 12, 1, 0x0C});
  Model model;
  for (int i = 0; i < 500; ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "N%03d", (i * 37) % 200);
    Bytes k = Key(b, 12);
    ASSERT_EQ(AddKey(file_, k.data(), RecordPos(i + 1), 0), 0);
    WriteDuplicateSuffix(k.data(), 12, 4, RecordPos(i + 1));
    model[k] = RecordPos(i + 1);
  }
  ASSERT_EQ(storage::CloseFile(file_), 0);
  ASSERT_EQ(storage::OpenFile(file_, name_, 0x0003), 0);
  EXPECT_EQ(CheckTree(*this, model), "");
  Bytes out(12);
  std::size_t n = 0;
  for (std::uint64_t p = FirstKey(file_, out.data()); p != 0; p = NextKey(file_, out.data())) ++n;
  EXPECT_EQ(n, model.size());
}

TEST_F(TreeTest, SuffixOnlyKeysOrderByPosition) {
  CreateIndex({true, 8, 1, 0});
  const Bytes none(8, 0);
  for (std::uint64_t p : {0x5000u, 0x1000u, 0x3000u}) ASSERT_EQ(AddKey(file_, none.data(), p, 0), 0);
  const DecodedNode n = Node(Root());
  ASSERT_EQ(n.nkv, 3);
  EXPECT_EQ(n.nbytes, 24);  // the entries are the suffixes alone
  EXPECT_EQ(n.positions, (std::vector<std::uint64_t>{0x1000, 0x3000, 0x5000}));
}

TEST_F(TreeTest, RebuildPathToFillsThePathStackDownToANode) {
  CreateIndex({true, 10, 0, 0});
  for (int i = 0; i < 3000; ++i) AddNumber(i, RecordPos(i + 1));
  ASSERT_EQ(Header().treelv(), 3u);
  const DecodedNode root = Node(Root());
  const DecodedNode mid = Node(root.positions[0]);
  const std::uint64_t leaf = mid.positions[1];
  Member m;
  ASSERT_EQ(OpenMember(file_, m), 0);
  const Bytes target = Node(leaf).keys[0];
  State()->path.depth = 0;
  int lastEntry = -1;
  EXPECT_EQ(RebuildPathTo(m, target.data(), leaf, lastEntry), 0);
  EXPECT_EQ(State()->path.depth, 2);
  EXPECT_EQ(State()->path.nodes[1], Root());
  EXPECT_EQ(State()->path.nodes[2], root.positions[0]);
  EXPECT_EQ(lastEntry, 2);  // the middle node's entry that leads to the leaf
}

TEST_F(TreeTest, SharedOpenReadsNodesAndHeaderAgain) {
  CreateIndex({true, 10, 0, 0x0C});
  ASSERT_EQ(storage::CloseFile(file_), 0);
  ASSERT_EQ(storage::OpenFile(file_, name_, 0x0003), 0);  // shared
  Model model;
  for (int i = 0; i < 400; ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "S%05d", (i * 131) % 1000);
    const Bytes k = Key(b, 10);
    ASSERT_EQ(AddKey(file_, k.data(), RecordPos(i + 1), 0), 0);
    model[k] = RecordPos(i + 1);
  }
  EXPECT_EQ(Header().treelv(), 2u);
  EXPECT_EQ(CheckTree(*this, model), "");
  for (const auto& [k, p] : model) EXPECT_EQ(FindKey(file_, k.data(), FindMode::kEqual, nullptr), p);
}

}  // namespace
}  // namespace idx::testing
