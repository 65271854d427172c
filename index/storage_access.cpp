/*
 * Connects the tree code to the storage engine. OpenMember turns a file number into a Member,
 * whose KeyInfo is taken from the member's header and checked before nodes are touched. Node
 * reads, writes, locks and file growth then go through m.host, the file that holds the nodes,
 * while header fields and header locks go through the member's own m.fcb. Failures end up in the
 * engine's shared errorCode, so the unlock functions take care to keep an error that is already
 * there.
 */
#include "index/storage_access.h"

#include <cstdio>
#include <span>

#include "index/index_state.h"
#include "index/report.h"
#include "platform/posix_file.h"
#include "storage/block_cache.h"
#include "storage/engine_core.h"
#include "storage/errors.h"
#include "storage/file_io.h"
#include "storage/files.h"
#include "storage/locks.h"
#include "storage/status_log.h"

namespace idx {

// Returns 0 or the error number. m is already filled when the parameter check fails, so a caller
// must go by the return value.
int OpenMember(int fileNumber, Member& m) {
  storage::FileControlBlock* fcb = storage::GetControlBlock(fileNumber);
  if (fcb == nullptr) return storage::Core().errorCode;
  if (!fcb->IsIndex()) return storage::SetError(kErrWrongFileKind);
  m.fcb = fcb;
  m.host = fcb->host != nullptr ? fcb->host : fcb;
  m.fileNumber = fileNumber;
  m.hostNumber = m.host->fileNumber;
  const storage::HeaderImage& h = fcb->header;
  KeyInfo& ki = m.ki;
  ki.fileNumber = fileNumber;
  ki.mbrnum = h.mbrnum();
  ki.keylen = h.keylen();
  ki.kcmprs = h.kcmprs();
  ki.dupmod = h.dupmod();
  ki.padchr = h.padchr();
  ki.unit = h.HasExtHeader() ? static_cast<int>(h.kyunit()) : 1;
  ki.huge = m.host->huge;
  ki.nodsiz = static_cast<int>(m.host->nodeSize != 0 ? m.host->nodeSize : storage::Core().nodeSize);
  ki.maxlfb = h.maxlfb();
  ki.maxnlb = h.maxnlb();
  ki.mrkmax = h.mrkmax();
  // Has to run before the check below, which uses values derived from the fields set above. For a
  // 1024-byte node with a 28-byte header, maxnlb must be 996, a 10-byte key allows maxlfb up to
  // 986, and the largest entry may take 332 bytes so that three fit.
  FinishKeyInfo(ki);
  // A header whose key parameters do not fit its node size is not used: the
  // node code relies on them for every bound.
  if (ki.keylen < 0 || ki.keylen > 1024 || ki.kls < 0 || ki.nodsiz > State()->pool.nodsiz ||
      ki.maxnlb != ki.nodsiz - ki.hdrsize || ki.maxlfb < 0 || ki.maxlfb + ki.keylen > ki.maxnlb ||
      ki.unit > 255 || (ki.kcmprs & 3) != 0 || ki.maxnlb / ki.LargestEntry(false) < 3 || ki.mrkmax < 1) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Invalid key parameters in index header: kl=%d kt=%d nlb=%d lfb=%d m=%d...", ki.keylen,
                  ki.kcmprs, ki.maxnlb, ki.maxlfb, ki.mbrnum);
    return ReportIndexError(fileNumber, text, 0, kErrCorruptIndex);
  }
  return 0;
}

int ErrorCode() { return storage::Core().errorCode; }
void SetErrorCode(int error) { storage::Core().errorCode = static_cast<IsamError>(error); }

int WriteNodeBytes(const Member& m, std::uint64_t position, const std::uint8_t* bytes) {
  const std::span<const std::uint8_t> node(bytes, static_cast<std::size_t>(m.ki.nodsiz));
  // A node of a file held alone whose block is cached: one lookup.
  if (storage::WriteCachedBlock(*m.host, position, node) >= 0) return 0;
  return storage::WriteAt(*m.host, position, node, storage::kIoWrite);
}

// Returns the position of the new node, or 0 on failure.
std::uint64_t ExtendForNode(Member& m) {
  const bool shared = IsShared(m);
  // A lock is held once: when the caller holds the host header lock already
  // (member 0 under its member header lock), it is neither taken nor given
  // back here.
  const bool lockHere = shared && !storage::HoldsHeaderLock(*m.host);
  if (lockHere && storage::LockHeader(*m.host) != 0) return 0;
  // Another process may have extended the file, so the counters are read again under the lock
  // before space is taken.
  if (shared && storage::ReadHeader(*m.host, 0) != 0) {
    if (lockHere) storage::UnlockHeader(*m.host);
    return 0;
  }
  const std::uint64_t pos = storage::ExtendFile(*m.host, static_cast<std::uint64_t>(m.ki.nodsiz),
                                                static_cast<std::uint32_t>(m.ki.nodsiz), shared);
  if (pos != 0) {
    // Written before the lock is released, so that the next process to take it sees the new end of
    // the file.
    const IsamError err = storage::WriteSpaceCounters(*m.host);
    if (err != 0) {
      if (lockHere) storage::UnlockHeader(*m.host);
      return 0;
    }
  }
  if (lockHere) storage::UnlockHeader(*m.host);
  return pos;
}

int WriteMemberHeader(Member& m) { return storage::WriteMemberFields(*m.fcb); }

int RereadSharedMemberHeader(Member& m) { return storage::ReadHeader(*m.fcb, 0); }

// On success the caller holds the lock and has a current header; on failure nothing stays locked.
int LockSharedMemberHeader(Member& m) {
  if (const int err = storage::LockHeader(*m.fcb); err != 0) return err;
  if (const int err = storage::ReadHeader(*m.fcb, 0); err != 0) {
    UnlockSharedMemberHeader(m);
    SetErrorCode(err);
    return err;
  }
  return 0;
}

int UnlockSharedMemberHeader(Member& m) {
  const int before = ErrorCode();
  const int err = storage::UnlockHeader(*m.fcb);
  // An earlier error wins in errorCode, while the unlock's own result is still returned.
  if (before != 0) SetErrorCode(before);
  return err;
}

int LockSharedNode(const Member& m, std::uint64_t position) {
  return storage::LockUnit(*m.host, position, true);
}

void UnlockSharedNode(const Member& m, std::uint64_t position) {
  // An error already in errorCode is the caller's answer: the unlock keeps it.
  const IsamError before = storage::Core().errorCode;
  storage::UnlockUnit(*m.host, position);
  storage::Core().errorCode = before;
}

int CheckWritable(const Member& m) {
  // Either flag is enough to refuse: the nodes belong to the host and the header fields to the
  // member.
  if (m.host->readOnly || m.fcb->readOnly) return storage::SetError(kErrReadOnlyFile);
  return 0;
}

void Pause(int milliseconds) { platform::SleepMs(milliseconds); }

void FatalError(int code) { storage::FatalInternalError(code); }

}  // namespace idx
