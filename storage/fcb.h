// The control block of one open physical file or index member: the in-memory
// image of its header followed by the state of the open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix_file.h"
#include "storage/header.h"
#include "storage/slot_lists.h"

namespace storage {

enum class FileState : char {
  kFree = 'n',  // usable for a new file
  kOpen = 'y',
  kVirtual = 'v',  // open, handle released by the virtual close
  kMember = 'm',   // index member created, waiting for add member
  kDeleted = 'd',  // outside the converter's road
  kSpecial = 's',
};

struct FileControlBlock {
  HeaderImage header;

  FileState state = FileState::kFree;
  int fileNumber = -1;
  std::string name;            // up to 255 characters
  platform::File handle;       // the host's handle is the one used for members
  std::uint16_t openMode = 0;  // mode of the open or create call (the share bits)

  FileControlBlock* host = this;  // a member points at its host
  FileControlBlock* nextMember = nullptr;

  std::uint32_t nodeSize = 0;                  // decoded from nodlen
  std::uint32_t headerSize = kBaseHeaderSize;  // 128, 256 or 512, known once read or created
  bool headerKnown = false;                    // headerSize is known (after the first read or the create)
  bool huge = false;                           // 64-bit positions
  bool permanent = false;                      // mode bit 0x0002 of this open
  bool deferred = false;                       // header writes deferred by the update-marker protocol
  bool lockedTransfers = false;                // lock the range around each transfer (shared / read-only)
  bool firstExtensionDone = false;
  bool readOnly = false;
  bool shared = false;
  bool blockCached = false;      // transfers go through the block cache (host only)
  bool markerDurable = false;    // this open's update marker is on the disk, flushed
  std::uint64_t cachedSize = 0;  // size of a cached file, with the writes still cached
  std::uint64_t diskSize = 0;    // size of a cached file as the system has it
  // [filledFrom, filledTo): bytes of a data file held alone that this open
  // pre-filled with 0xFF and has not written since (a page there needs no read).
  std::uint64_t filledFrom = 0, filledTo = 0;
  // diskEnd: the size of the file on the disk, known (diskEndKnown) while a
  // data file held alone with its update marker on the disk grows. Its
  // extensions leave [diskEnd, phyrec] unwritten: that space reads as 0xFF,
  // and the 0xFF is written before anything lands past it, at a flush, and
  // before the handle is let go (WritePendingFill), so that the file on the
  // disk ends with the same bytes as if every extension had written it.
  std::uint64_t diskEnd = 0;
  bool diskEndKnown = false;
  bool heldBehind = false;  // the data pool's write-behind holds bytes of this file
  // Bytes written to the system since its write-back of the file was last
  // started (NoteSystemWrite).
  std::uint64_t writtenSinceWriteBack = 0;

  int locksHeld = 0;
  // Lock units this handle holds (header, record, node and resource locks of
  // a shared or read-only file), so that a write can tell whether its
  // caller holds the record's lock.
  std::vector<std::uint64_t> heldUnits;
  RecencyLinks recency;  // its place in the instance's list of non-permanent files

  std::uint64_t reads = 0, writes = 0, bytesRead = 0, bytesWritten = 0, flushes = 0;

  // Another process may change the file under this handle (opened shared or
  // read-only): what it knows of the file is read again where it runs out.
  bool MaySeeOtherWriters() const { return host->shared || host->readOnly; }
  bool IsIndex() const { return header.filtyp() == kFiltypIndex; }
  bool IsData() const { return header.filtyp() != kFiltypIndex; }
  std::uint32_t PositionWidth() const { return huge ? 8u : 4u; }
};

// The key parameters of an index member, computed by the index layer's key
// set-up and stored into the member header by create index file / add member.
struct MemberKeyParams {
  std::uint16_t keylen = 0;
  std::uint8_t kcmprs = 0;  // key type without bit 0x10
  std::uint8_t dupmod = 0;
  std::uint8_t padchr = 0x20;
  std::uint16_t maxnlb = 0;
  std::uint16_t maxlfb = 0;
  std::uint16_t mrkmax = 0;
  std::uint32_t kyunit = 0;     // compression unit (header offset 272)
  std::uint32_t defmskAdd = 0;  // bits the key set-up adds to the host's defmsk
};

}  // namespace storage
