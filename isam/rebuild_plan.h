// The rebuild's walk of an old data file: what the copy of the file must be
// (its header, the delete stack and the resource chain linked again) and
// where its live records lie. Nothing is written here.
//
// What the walk takes for each slot, from the first slot to the end of the
// file (not the header's logical end, which a crashed program may never
// have written):
//
//   FE FE ...          a resource record: its allocated length must be a
//                      whole number of slots inside the file and hold its
//                      header and image, else the walk stops with damage
//   FF, all of it FF   space never used (behind the last slot in use), or a
//                      slot taken for a record that never reached the file
//                      (before it): a deleted slot then
//   FF ...             a deleted slot
//   anything else      a live record
//
// The new logical end is the end of the last slot that is not all FF, or
// the old one where that lies further and is a slot boundary inside the
// file; the new physical end the file's last byte. A resource that is
// not in the chain from the anchor and has the key of one that is (an
// update cut off before it let the old space go) becomes deleted slots.
// Every other resource keeps its place and the chain is linked again in key
// order when it does not already run so. The old delete stack is kept when
// it holds exactly the deleted slots; else every deleted slot is stacked
// again in position order, the lowest on top. The serial counter becomes the
// largest of its old value and the serial numbers the live records carry.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "isam/verify.h"
#include "storage/errors.h"
#include "storage/header.h"

namespace isam {

// Bytes of the copy that differ from the old file (at most 16 of them in one
// place: a deleted slot's mark and link, a resource's links).
struct SlotPatch {
  std::uint64_t pos = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, 16> bytes{};
};

struct DataFilePlan {
  storage::HeaderImage header;      // the copy's header: header.Size() bytes at 0
  std::uint64_t fileSize = 0;       // the copy has the old file's size
  std::vector<std::uint64_t> live;  // live record positions, in the order their keys are to be added
  std::vector<SlotPatch> patches;   // ascending by position, not overlapping
  std::uint64_t deletedSlots = 0;
  std::uint64_t resources = 0;
};

// Where the set keeps each record's serial number (its serial segment);
// offset -1 when it has none.
struct SerialField {
  int offset = -1;
  int length = 0;
};

// Walks the data file open (read-only) under `dataFileNumber`, named
// `fileName` in findings. Runs inside the engine's gate. With a serial field
// the live records are ordered by their serial numbers (the order they were
// added in), else by position. Answers 0, kErrRebuildDamage with the
// findings added to `damage`, or the I/O error of a read. `notes` gets what
// the copy repairs.
IsamError PlanDataFile(int dataFileNumber, const std::string& fileName, SerialField serial,
                       DataFilePlan& plan, std::vector<VerifyFinding>& damage,
                       std::vector<VerifyFinding>& notes);

}  // namespace isam
