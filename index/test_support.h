// Test support for the index trees (used by the *_test.cpp files only): a
// fresh engine core and index state in a temporary directory, index files
// created through storage, and an independent reader of the node bytes on
// disk with a structural invariant checker that compares a tree with a
// sorted model of its keys.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/index_state.h"
#include "storage/engine_core.h"
#include "storage/files.h"

namespace idx::testing {

using Bytes = std::vector<std::uint8_t>;

// Unsigned byte order of two keys (shorter first on a tie), through memcmp
// with explicit lengths.
inline int CompareBytes(const Bytes& a, const Bytes& b) {
  const std::size_t n = std::min(a.size(), b.size());
  // An empty vector may give a null data pointer, which memcmp must not be handed even for a
  // length of 0.
  const int r = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (r != 0) return r;
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
// Orders the Model map by unsigned bytes, so that walking it gives the keys in the order the
// leaves must hold them.
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const { return CompareBytes(a, b) < 0; }
};

// Pads the text with blanks to keylen and cuts what is longer: "K" with keylen 10 gives K and nine
// blanks. In a duplicate index the blanks also fill the place of the position suffix.
inline Bytes Key(const std::string& text, int keylen) {
  Bytes k(static_cast<std::size_t>(keylen), ' ');
  std::memcpy(k.data(), text.data(), std::min<std::size_t>(text.size(), k.size()));
  return k;
}

// The layout DecodeNode assumes, so it must match how the index was created. huge selects 8-byte
// positions and a 28-byte node header instead of 4 and 18. dupmod 1 ends each key with its record
// position. Bit 4 of kcmprs stands for prefix compression and bit 8 for pad compression, so 0x0C
// has both.
struct IndexShape {
  bool huge = true;
  int keylen = 10;
  int dupmod = 0;
  int kcmprs = 0;
};

// The compression is printed in decimal: {true, 10, 0, 0x0C} becomes huge_k10_d0_c12.
inline std::string ShapeName(const IndexShape& s) {
  char b[64];
  std::snprintf(b, sizeof b, "%s_k%d_d%d_c%d", s.huge ? "huge" : "small", s.keylen, s.dupmod, s.kcmprs);
  return b;
}

// The members are public because the free checker functions below read shape_ and call the helpers
// from outside the class.
class EngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "idxtestXXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs the string's own writable buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    // Index files are created by bare name and read back through dir_, so the working directory
    // has to be the temporary one.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(storage::InitCore(core_, 64, 6, 1024), 0);
    storage::SetCurrentCore(&core_);
    ASSERT_EQ(InitIndexState(state_, 6, 1024), 0);
    SetCurrentState(&state_);
  }
  void TearDown() override {
    // Files are closed while the core and the index state are still current, and the directory is
    // removed only after the process has left it.
    storage::CloseAllFiles();
    ReleaseIndexState(state_);
    SetCurrentState(nullptr);
    storage::ReleaseCore(core_);
    storage::SetCurrentCore(nullptr);
    // Records the failure without returning, so that the directory is still removed.
    if (chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    std::filesystem::remove_all(dir_);
  }

  // Creates "t.idx" (file number 1) with one index of the given shape.
  void CreateIndex(const IndexShape& s, int fileNumber = 1, const char* name = "t.idx") {
    shape_ = s;
    storage::MemberKeyParams params;
    const std::uint32_t xmode = s.huge ? 0x00020042u : 0x00000002u;
    ASSERT_EQ(SetupMemberKey(s.keylen, s.dupmod, s.kcmprs, false, 1024, s.huge, xmode, params), 0);
    storage::ExtCreateBlock block;
    block.xmode = 0x0040;
    block.extensionSize = 0x8000;
    ASSERT_EQ(storage::CreateIndexFile(fileNumber, name, static_cast<std::uint16_t>(s.kcmprs), params, 0,
                                       s.huge ? 0 : 4096, 0x0003, s.huge ? &block : nullptr),
              0);
    // An ASSERT that fails above returns from the function, so file_ and name_ change only once
    // the file exists.
    file_ = fileNumber;
    name_ = name;
  }

  storage::HeaderImage& Header() { return storage::GetControlBlock(file_)->header; }
  std::uint64_t Root() { return Header().Pos(storage::HeaderPos::kRootnd); }
  // The count is 64 bits wide only with an extended header, which holds the upper half: actcnt 5
  // with actcnt2 1 is 4294967301.
  std::uint64_t ActiveCount() {
    std::uint64_t c = Header().actcnt();
    if (Header().HasExtHeader()) c |= static_cast<std::uint64_t>(Header().actcnt2()) << 32;
    return c;
  }

  // The engine keeps the blocks of the files it holds alone in memory until
  // a flush or close: what a test reads from the disk is written back first,
  // and what it changes there is no longer in memory.
  storage::FileControlBlock* OpenHost() {
    // A number out of range or a free slot answers null, so the write-back helpers do nothing once
    // a test has closed its file.
    if (file_ < 0 || static_cast<std::size_t>(file_) >= core_.files.size()) return nullptr;
    storage::FileControlBlock& f = *core_.files[static_cast<std::size_t>(file_)];
    return f.state == storage::FileState::kFree ? nullptr : f.host;
  }
  void WriteBack() {
    if (storage::FileControlBlock* h = OpenHost()) {
      EXPECT_EQ(storage::WriteBackBlocks(*h), 0);
    }
  }
  // Needed before the file is changed behind the engine's back. The blocks are written first and
  // dropped afterwards, so that changes held only in memory reach the disk.
  void WriteBackAndForget() {
    if (storage::FileControlBlock* h = OpenHost()) {
      EXPECT_EQ(storage::WriteBackBlocks(*h), 0);
      storage::DropBlocks(*h);
    }
  }

  // The whole index file as it is on disk (the checker reads nodes from it).
  void LoadFile() {
    WriteBack();
    // Opening at the end makes tellg answer the file size; the seek to 0 must follow before the
    // read.
    std::ifstream in(dir_ + "/" + name_, std::ios::binary | std::ios::ate);
    image_.resize(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(image_.data()), static_cast<std::streamsize>(image_.size()));
  }
  // While the image is kept, ReadNodeFromDisk answers from it and does not see later changes to
  // the file.
  void DropFile() { image_.clear(); }
  // The bytes of a node as they are on disk.
  Bytes ReadNodeFromDisk(std::uint64_t pos) {
    if (!image_.empty()) {
      // A node past the end of the image comes back as zeros. That decodes as a non-leaf without
      // entries, which the tree check reports as a violation.
      if (pos + 1024 > image_.size()) return Bytes(1024, 0);
      return Bytes(image_.begin() + static_cast<long>(pos), image_.begin() + static_cast<long>(pos + 1024));
    }
    WriteBack();
    Bytes b(1024);
    std::ifstream in(dir_ + "/" + name_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(pos));
    in.read(reinterpret_cast<char*>(b.data()), 1024);
    EXPECT_EQ(in.gcount(), 1024);
    return b;
  }
  void WriteNodeToDisk(std::uint64_t pos, const Bytes& b) {
    WriteBackAndForget();
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the file.
    std::fstream out(dir_ + "/" + name_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(pos));
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  std::string StatusLog() {
    // When no log has been written the stream fails to open and the answer is an empty string.
    std::ifstream in(dir_ + "/ISAMSTAT.LOG");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  storage::EngineCore core_;
  IndexState state_;
  std::string dir_;
  std::string oldCwd_;
  IndexShape shape_;
  // Filled only between LoadFile and DropFile; empty means that nodes are read from the file one
  // by one.
  Bytes image_;
  int file_ = 1;
  std::string name_;
};

// ---------------------------------------------------------------------------
// An independent decoder of the node bytes on disk.

struct DecodedNode {
  std::uint64_t pos = 0;
  std::uint64_t sucesr = 0;
  std::uint64_t predsr = 0;
  int nkv = 0;
  int nbytes = 0;
  int nodmbr = 0;
  bool leaf = false;
  std::vector<Bytes> keys;               // whole keys
  std::vector<std::uint64_t> positions;  // child or record positions
  // Set for leaves only; a non-leaf has its upper bound in its last key.
  Bytes highKey;
  // Empty for a well-formed node. A later finding replaces an earlier one.
  std::string error;
};

// Assembles the value low byte first whatever the machine's byte order: 00 04 00 00 is 1024.
inline std::uint32_t U32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Rebuilds whole keys entry by entry, since a compressed entry can be read only with the key
// before it. Violations go into error, and callers must look there before using the keys.
inline DecodedNode DecodeNode(const Bytes& b, std::uint64_t pos, const IndexShape& s, int maxlfb) {
  DecodedNode n;
  n.pos = pos;
  const int ps = s.huge ? 8 : 4;
  const int hdr = s.huge ? 28 : 18;
  n.sucesr = U32(&b[0]);
  n.predsr = U32(&b[4]);
  if (s.huge) {
    // The upper halves of both links lie apart from the lower ones, at bytes 20 and 24 of the
    // longer header.
    n.sucesr |= static_cast<std::uint64_t>(U32(&b[20])) << 32;
    n.predsr |= static_cast<std::uint64_t>(U32(&b[24])) << 32;
  }
  n.nkv = b[8] | b[9] << 8;
  n.nbytes = b[10] | b[11] << 8;
  n.nodmbr = b[16];
  n.leaf = b[17] == 1;
  const bool dupForm = s.dupmod == 1;
  // A leaf of a duplicate index stores no position in front of the entry, because the key's suffix
  // already is the record position.
  const bool lead = !(n.leaf && dupForm);
  // The key bytes open to compression: with keylen 18 and 8-byte positions, 10 bytes, followed by
  // the suffix.
  const int kls = dupForm ? s.keylen - ps : s.keylen;
  const bool pfx = (s.kcmprs & 4) != 0;
  const bool pad = (s.kcmprs & 8) != 0;
  const std::uint8_t* a = b.data() + hdr;
  int off = 0;
  Bytes prev(static_cast<std::size_t>(s.keylen), 0);
  int prevPad = 0;
  for (int i = 0; i < n.nkv; ++i) {
    std::uint64_t p64 = 0;
    if (lead) {
      // The high half comes first, but each half is stored low byte first: 12288 is 00 00 00 00 00
      // 30 00 00.
      p64 = s.huge ? (static_cast<std::uint64_t>(U32(a + off)) << 32) | U32(a + off + 4) : U32(a + off);
      off += ps;
    }
    int p = 0;
    int d = 0;
    if (pfx) p = a[off++];
    if (pad) d = a[off++];
    if (i == 0 && p != 0) n.error = "first entry with a prefix";
    if (p + d > kls) n.error = "prefix + pad above kls";
    // A prefix may cover only bytes the previous entry did not pad. After "PQRST" in 10 bytes (pad
    // 5), "PQRST  XYZ" shares 7 bytes but may use a prefix of 5 at most.
    if (pad && i > 0 && p > kls - prevPad) n.error = "prefix reaches into the previous pad";
    Bytes k(static_cast<std::size_t>(s.keylen), 0);
    std::memcpy(k.data(), prev.data(), static_cast<std::size_t>(p));
    // What is neither shared nor padding is stored: "ABCDEFGH" after "ABCDE" with keylen 10 has
    // prefix 5 and pad 2, so 3 bytes.
    const int stored = kls - p - d;
    if (stored < 0 || off + stored > n.nbytes) {
      n.error = "entry beyond nbytes";
      break;
    }
    std::memcpy(k.data() + p, a + off, static_cast<std::size_t>(stored));
    off += stored;
    std::memset(k.data() + kls - d, ' ', static_cast<std::size_t>(d));
    if (dupForm) {
      // The suffix is stored whole behind the compressed part, never shortened.
      std::memcpy(k.data() + kls, a + off, static_cast<std::size_t>(ps));
      off += ps;
    }
    if (!lead) {
      p64 = 0;
      // The suffix is read high byte first, unlike the other numbers of a node. This makes the
      // byte order of equal keys the order of their positions.
      for (int j = 0; j < ps; ++j) p64 = (p64 << 8) | k[static_cast<std::size_t>(s.keylen - ps + j)];
    }
    n.keys.push_back(k);
    n.positions.push_back(p64);
    prev = k;
    prevPad = d;
  }
  if (n.error.empty() && off != n.nbytes) n.error = "entries do not fill nbytes";
  // The high key stands behind the full entry area, not behind the bytes in use: with maxlfb 968
  // in a huge file it starts at byte 28 + 968 = 996.
  if (n.leaf) n.highKey.assign(a + maxlfb, a + maxlfb + s.keylen);
  return n;
}

// The model: whole key (with suffix in a duplicate index) -> record position.
using Model = std::map<Bytes, std::uint64_t, BytesLess>;

// Walks the whole tree from the root through the disk bytes and checks every
// structural rule; returns "" or the first violation.
inline std::string CheckTreeLoaded(EngineTest& t, const Model& model);
// Loads the file once for the whole walk and drops the image on every outcome, so that later node
// reads see the current file.
inline std::string CheckTree(EngineTest& t, const Model& model) {
  t.LoadFile();
  std::string r = CheckTreeLoaded(t, model);
  t.DropFile();
  return r;
}
// Goes through the tree level by level, left to right. Each parent entry hands its child an upper
// bound (its key) and a lower bound (the key before it), and the leaves' entries are gathered for
// the comparison with the model at the end.
inline std::string CheckTreeLoaded(EngineTest& t, const Model& model) {
  const IndexShape& s = t.shape_;
  storage::HeaderImage& h = t.Header();
  const int maxlfb = h.maxlfb();
  const int capLeaf = maxlfb;
  const int capNon = h.maxnlb();
  const std::uint64_t root = t.Root();
  const int mbr = h.mbrnum();
  const Bytes ones(static_cast<std::size_t>(s.keylen), 0xFF);
  char msg[256];
  // Root 0 means that there is no tree yet. A tree emptied by deletions keeps a leaf root with no
  // entries and goes through the full walk.
  if (root == 0) return model.empty() && t.ActiveCount() == 0 ? "" : "empty root with keys";
  std::vector<std::vector<DecodedNode>> levels;
  std::vector<std::uint64_t> frontier{root};
  // Upper bound of each node in the frontier (its parent entry key), for
  // non-root nodes; lower bound is the previous parent entry key.
  std::vector<Bytes> upper{ones};
  std::vector<Bytes> lower{Bytes()};
  std::uint64_t leafEntries = 0;
  std::vector<std::pair<Bytes, std::uint64_t>> leafOrder;
  for (int depth = 0; !frontier.empty(); ++depth) {
    // Also ends the walk when damaged child positions form a loop.
    if (depth > 15) return "too deep";
    std::vector<DecodedNode> nodes;
    std::vector<std::uint64_t> next;
    std::vector<Bytes> nextUpper;
    std::vector<Bytes> nextLower;
    for (std::size_t i = 0; i < frontier.size(); ++i) {
      DecodedNode n = DecodeNode(t.ReadNodeFromDisk(frontier[i]), frontier[i], s, maxlfb);
      if (!n.error.empty()) return n.error;
      if (n.nodmbr != (mbr & 0xFF)) return "node of another member";
      if (n.nbytes > (n.leaf ? capLeaf : capNon)) return "nbytes above capacity";
      if (i > 0 && nodes.back().sucesr != n.pos) return "sucesr chain broken";
      for (std::size_t e = 1; e < n.keys.size(); ++e) {
        if (CompareBytes(n.keys[e - 1], n.keys[e]) >= 0) return "keys not ascending in a node";
      }
      const Bytes& up = upper[i];
      // Decoded without error, the node holds exactly nkv keys and positions.
      if (n.leaf) {
        // Holds even after the leaf's last key was deleted: the high key and the parent entry both
        // stay as they were.
        if (n.highKey != up) {
          std::snprintf(msg, sizeof msg, "leaf %llx high key differs from its parent entry",
                        static_cast<unsigned long long>(n.pos));
          return msg;
        }
        for (const Bytes& k : n.keys) {
          if (CompareBytes(k, n.highKey) > 0) return "key above the leaf's high key";
          // The lower bound is exclusive, as a key equal to the separator belongs to the left
          // neighbour. It is empty along the left edge of the tree, where nothing limits the keys.
          if (!lower[i].empty() && CompareBytes(k, lower[i]) <= 0)
            return "key not above the previous separator";
        }
        const std::uint64_t expectPred = i == 0 ? 0 : nodes.back().pos;
        if (n.predsr != expectPred) return "predsr link wrong";
        leafEntries += static_cast<std::uint64_t>(n.nkv);
        for (std::size_t e = 0; e < n.keys.size(); ++e) leafOrder.emplace_back(n.keys[e], n.positions[e]);
      } else {
        // Only leaves may run empty; a non-leaf needs at least one child.
        if (n.nkv < 1) return "empty non-leaf";
        if (n.predsr != 0) return "non-leaf with predsr";
        if (n.keys.back() != up) return "non-leaf last key differs from its parent entry";
        for (std::size_t e = 0; e < n.keys.size(); ++e) {
          if (n.positions[e] == 0) return "zero child";
          next.push_back(n.positions[e]);
          nextUpper.push_back(n.keys[e]);
          // The first child inherits its parent's lower bound. A node bounded below by C with the
          // keys F and K gives its children the ranges above C up to F, and above F up to K.
          nextLower.push_back(e == 0 ? lower[i] : n.keys[e - 1]);
        }
      }
      nodes.push_back(std::move(n));
    }
    // Together with the link check above, this proves that the chain visits exactly the nodes the
    // parents list.
    if (nodes.back().sucesr != 0) return "rightmost node with a right link";
    const bool leafLevel = nodes.front().leaf;
    for (const DecodedNode& n : nodes) {
      if (n.leaf != leafLevel) return "mixed leaf and non-leaf on one level";
    }
    if (leafLevel && !next.empty()) return "leaf with children";
    if (!leafLevel) {
      // The all-0xFF key on the right edge gives even the highest possible key a node to belong
      // to.
      if (nodes.back().keys.back() != ones) return "rightmost non-leaf without all-0xFF key";
    } else {
      if (nodes.back().highKey != ones) return "rightmost leaf without all-0xFF high key";
      // Only the extended header keeps the level count. A tree that is a single leaf has its
      // leaves at depth 0 and the count 1.
      if (h.HasExtHeader() && h.treelv() != static_cast<std::uint32_t>(depth + 1)) {
        std::snprintf(msg, sizeof msg, "level count %u, leaves at depth %d", h.treelv(), depth + 1);
        return msg;
      }
      if (h.Pos(storage::HeaderPos::kLfnode) != nodes.front().pos) return "lfnode is not the first leaf";
    }
    levels.push_back(std::move(nodes));
    frontier = std::move(next);
    upper = std::move(nextUpper);
    lower = std::move(nextLower);
  }
  if (leafEntries != t.ActiveCount()) {
    std::snprintf(msg, sizeof msg, "actcnt %llu, leaf entries %llu",
                  static_cast<unsigned long long>(t.ActiveCount()),
                  static_cast<unsigned long long>(leafEntries));
    return msg;
  }
  // Comparing the sizes first keeps leafOrder[i] within range in the loop below.
  if (leafOrder.size() != model.size()) return "leaf entries differ from the model in number";
  std::size_t i = 0;
  for (const auto& [k, p] : model) {
    if (leafOrder[i].first != k) return "leaf keys differ from the model";
    if (leafOrder[i].second != p) return "record position differs from the model";
    ++i;
  }
  return "";
}

}  // namespace idx::testing
