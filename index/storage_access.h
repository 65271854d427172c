// The index layer's window on storage: the member and host control blocks,
// node transfers, node allocation at the logical end, the member header
// write, node locks and the status log. Everything the trees need from
// storage goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "index/node_format.h"
#include "storage/block_cache.h"
#include "storage/engine_core.h"
#include "storage/fcb.h"
#include "storage/file_io.h"

namespace idx {

// One index member during an operation: its control blocks and parameters.
struct Member {
  storage::FileControlBlock* fcb = nullptr;
  storage::FileControlBlock* host = nullptr;
  int fileNumber = -1;
  int hostNumber = -1;
  KeyInfo ki;
};

// 0 and the member filled in, or the error (kErrBadFileNumber, kErrNotOpen,
// kErrFileNumberInUse, kErrWrongFileKind for a data file).
int OpenMember(int fileNumber, Member& m);

int ErrorCode();
void SetErrorCode(int error);

// The node at `position`, just read, is an upper node of its tree: below
// the node buffers, storage keeps it longer than a leaf. `block` is what
// ReadNodeBytes gave for that read, with nothing read or written since (a
// node the block cache answered is kept without a lookup).
inline void KeepUpperNode(const Member& m, std::uint64_t position, int block) {
  if (block >= 0) {
    storage::KeepReadBlockLonger(storage::Core().blockCache, block);
  } else {
    storage::KeepBlockLonger(*m.host, position);
  }
}

// nodsiz bytes of a node to or from the index file; 0 or the error. A read
// sets `block` to where storage's block cache holds the node (-1: not known).
inline int ReadNodeBytes(const Member& m, std::uint64_t position, std::uint8_t* bytes, int& block) {
  return storage::ReadBlockAt(*m.host, position,
                              std::span<std::uint8_t>(bytes, static_cast<std::size_t>(m.ki.nodsiz)), block);
}
int WriteNodeBytes(const Member& m, std::uint64_t position, const std::uint8_t* bytes);
// nodsiz bytes at the logical end of the index file, aligned to nodsiz; the
// host header is written, under the host header lock in a shared file (or
// the member header lock its caller holds, for member 0, whose header is the
// host header). 0 on failure (errorCode set).
std::uint64_t ExtendForNode(Member& m);
// Writes the member's own header fields; 0 or the error.
int WriteMemberHeader(Member& m);
inline bool IsShared(const Member& m) { return m.host->shared; }
// Another process may change the tree (shared or read-only): nodes and the
// member header are read again rather than taken from memory.
inline bool MaySeeOtherWriters(const Member& m) { return m.host->shared || m.host->readOnly; }

// The forms for a shared file of the calls below (a file held alone needs
// none of them: they answer 0 and do nothing, inline).
int RereadSharedMemberHeader(Member& m);
int LockSharedMemberHeader(Member& m);
int UnlockSharedMemberHeader(Member& m);
int LockSharedNode(const Member& m, std::uint64_t position);
void UnlockSharedNode(const Member& m, std::uint64_t position);

// Reads the member header again when the file is shared (others may change it).
inline int RereadMemberHeader(Member& m) { return MaySeeOtherWriters(m) ? RereadSharedMemberHeader(m) : 0; }
// The member header lock of a shared file (nothing for a file held alone):
// locks and reads the member header again; 0 or the error
// (kErrIndexHeaderLock, or the read's), and then nothing is held.
inline int LockMemberHeader(Member& m) { return IsShared(m) ? LockSharedMemberHeader(m) : 0; }
// Releases it; 0 or kErrIndexHeaderUnlock. An error already in errorCode stays there.
inline int UnlockMemberHeader(Member& m) { return IsShared(m) ? UnlockSharedMemberHeader(m) : 0; }

// Node locks for files shared between processes (none otherwise); 0 or error.
inline int LockNode(const Member& m, std::uint64_t position) {
  return IsShared(m) && position != 0 ? LockSharedNode(m, position) : 0;
}
// The unlock leaves errorCode as it was, so that a failure path can give the
// node back and still answer its own error.
inline void UnlockNode(const Member& m, std::uint64_t position) {
  if (IsShared(m) && position != 0) UnlockSharedNode(m, position);
}

// The file's state check before a change (read-only: 54 and the others).
int CheckWritable(const Member& m);

void Pause(int milliseconds);

[[noreturn]] void FatalError(int code);

}  // namespace idx
