// The verification of a file set, read-only: what a set must be for the
// practice application to read it, checked file by file.
//
//   data file   header (closed cleanly, logical end inside the file), the
//               resource chain (markers, lengths, links both ways, sorted,
//               back to the anchor), the delete stack (every link a deleted
//               slot inside the file, no loop), and the physical walk (live,
//               deleted and resource slots agree with the header's count, the
//               stack and the chain)
//   index file  every member's tree: each node inside the file, of its
//               member, read once; keys ascending in a node and across
//               nodes; leaf high keys and non-leaf keys equal the entry that
//               points at the node; right links along each level and left
//               links along the leaves; one kind of node per level; the level
//               count, the first leaf and the key count of the member header
//   both        every live record has its key in every index whose condition
//               admits it, and every key names a live record that carries it
//
// The record-to-key check costs no search per key: the walk of the data file
// builds each record's keys and the walk of each tree reads each entry, and
// both sides add up a count and a hash of (key, position) per index. Only an
// index whose sums differ is gone through again, entry by entry against its
// records, to name the records and keys that do not match.
//
// Every walk is bounded by the file's size: a loop, a link out of the file or
// a count that does not fit is a finding, never a hang or a read beyond a
// buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "isam/file_sets.h"
#include "isam/errors.h"

namespace isam {

// One thing found wrong, and where: the file and the byte position in it of
// the header, node, slot or resource concerned.
struct VerifyFinding {
  std::string text;
  std::string file;
  std::uint64_t position = 0;
};

// "<text> (<file> at <position>)".
std::string DescribeFinding(const VerifyFinding& finding);

struct VerifyReport {
  std::vector<VerifyFinding> findings;  // the first ones, up to the limit asked for
  std::uint64_t findingCount = 0;       // all of them
  std::uint64_t records = 0;            // live records walked
  std::uint64_t keys = 0;               // index entries walked
  // A set that could not be opened (its one finding says so): the open's
  // error, the engine's systemCode after it and the file it concerns, so
  // that a caller can tell a file that is not there or not readable from
  // one that is damaged.
  IsamError openError = kErrNone;
  int openSystemCode = 0;
  std::string openFile;
  bool Sound() const { return findingCount == 0; }
};

// Who may have a set open while it is checked. kHeldAlone: nobody but the
// check; its open claims the files exclusively (it fails while another
// process or another engine instance of this one has them open) and the
// reads go without a range lock each. kOthersMayHold: a shared read-only
// open, each read under a range lock, for a set a running application may
// be writing to.
enum class SetHolders { kHeldAlone, kOthersMayHold };

// Checks the file set `name` ("name.dat", "name.idx"), opened read-only with
// the file-set definition stored in its data file ("FC!DEF"), in the calling
// thread's engine instance (which must be started, with a node size at least
// the set's). A set that cannot be opened, or has no readable definition, is
// a finding itself. At most `maxFindings` findings are kept; the walk stops
// early once that many are found.
void VerifyFileSet(const char* name, VerifyReport& report, std::size_t maxFindings = 100,
                   SetHolders holders = SetHolders::kHeldAlone);

// Bytes of index file each check (VerifyFileSet, FindOldIndexMismatches)
// keeps in memory, in blocks of 16 KiB read whole, so that nodes near each
// other come with one transfer; process-wide, read when a check starts. The
// default is 4 MiB; callers that run many checks at once give each less.
void SetCheckReadBytes(std::size_t bytes);
std::size_t CheckReadBytes();

// A record of an old set whose keys are not all found in the set's indexes.
struct OldIndexMismatch {
  std::int32_t record = 0;    // 0-based, in the order of the physical walk
  std::uint32_t indexes = 0;  // bit k: index k of the definition (0-based)
};

// The match of an old set's records with its own indexes, for a table about
// to be converted: opens the set read-only with the caller's definition (as
// the conversion opens it, but never shared) and lists, in the order of the
// physical walk, each record that a key of its is missing for, or whose index
// cannot be read where the key belongs. Tree shape is not judged. Answers the
// open's error when the set cannot be opened (nothing is listed then), else
// 0; the walk ends where the conversion's walk would end. An index file
// that cannot be read whole is judged once, and nothing is listed: when
// `notWhole` is given, it gets "<file>: <cause>" for a file that ends
// before its logical end, and "<file> at <position>: <finding>" (the
// finding as VerifyFileSet words it, "index 2 (IdKey): a node's counts are
// damaged (...)") for the first node of a tree that cannot be read or
// decoded, met in a walk of the trees before the data file is read.
// Without `notWhole`, such an index lists each record whose key the part
// of its tree that could be read does not hold.
IsamError FindOldIndexMismatches(const IsamFileSpec& definition, std::vector<OldIndexMismatch>& out,
                                 SetHolders holders = SetHolders::kHeldAlone,
                                 std::string* notWhole = nullptr);

// Runs `work` on a thread of its own with an engine instance of its own,
// started with 6 buffers, 250 files and `sectorCount` and stopped (and its
// registry slot given up) afterwards, and waits for it. The caller's
// instance, its open files and its node buffers are not touched; `work` must
// not log through the caller's progress output. Answers the engine start's
// error (then `work` did not run).
IsamError RunInOwnInstance(std::int16_t sectorCount, const std::function<void()>& work);

}  // namespace isam
