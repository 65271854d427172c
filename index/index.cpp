/*
 * Wraps the tree functions, which work on an opened Member, in calls that take a file number.
 * Adding and deleting return an error number; the searches return a record position and leave an
 * error in errorCode. NextKey relies on the key position kept in the thread's current state, so
 * that state must be set beforehand.
 */
#include "index/index.h"

#include "index/tree.h"

namespace idx {

// Fills out only on success; a failed set-up leaves the caller's values as they were.
IsamError SetupMemberKey(int keylen, int dupmod, int keyType, bool withMarks, int nodsiz, bool huge,
                         std::uint32_t xmode32, storage::MemberKeyParams& out) {
  KeySetupRequest rq;
  rq.keylen = keylen;
  rq.dupmod = dupmod;
  rq.keyType = keyType;
  rq.withMarks = withMarks;
  rq.nodsiz = nodsiz;
  rq.huge = huge;
  rq.xmode32 = xmode32;
  KeySetupResult r;
  const int err = ComputeKeySetup(rq, r);
  if (err != 0) return static_cast<IsamError>(err);
  out.keylen = static_cast<std::uint16_t>(r.keylen);
  out.kcmprs = static_cast<std::uint8_t>(r.kcmprs);
  out.dupmod = static_cast<std::uint8_t>(r.dupmod);
  out.padchr = static_cast<std::uint8_t>(r.padchr);
  out.maxnlb = static_cast<std::uint16_t>(r.maxnlb);
  out.maxlfb = static_cast<std::uint16_t>(r.maxlfb);
  out.mrkmax = static_cast<std::uint16_t>(r.mrkmax);
  out.kyunit = r.kyunit;
  out.defmskAdd = r.defmskAdd;
  return 0;
}

IsamError AddKey(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options) {
  const int err = AddKeyToTree(fileNumber, key, position, options);
  // Stored again so that errorCode and the result agree on every path; success leaves 0.
  SetErrorCode(err);
  return static_cast<IsamError>(err);
}

IsamError DeleteKey(int fileNumber, const std::uint8_t* key, std::uint64_t position, int options) {
  const int err = DeleteKeyFromTree(fileNumber, key, position, options);
  SetErrorCode(err);
  return static_cast<IsamError>(err);
}

std::uint64_t FindKey(int fileNumber, const std::uint8_t* target, FindMode mode, std::uint8_t* keyOut) {
  // Cleared first: 0 is also the result of a miss, which an old error would turn into a failure.
  SetErrorCode(0);
  Member m;
  if (OpenMember(fileNumber, m) != 0) return 0;
  return FindKeyAndPosition(m, target, mode, keyOut);
}

std::uint64_t FirstKey(int fileNumber, std::uint8_t* keyOut) {
  SetErrorCode(0);
  Member m;
  if (OpenMember(fileNumber, m) != 0) return 0;
  return FirstKeyOfMember(m, keyOut);
}

std::uint64_t NextKey(int fileNumber, std::uint8_t* keyOut) {
  SetErrorCode(0);
  Member m;
  if (OpenMember(fileNumber, m) != 0) return 0;
  return NextKeyOfMember(m, keyOut);
}

// Null while the table has no slot for the number. The pointer is lost when KeyPositionOf grows
// the table.
const KeyPosition* CurrentKeyPosition(int fileNumber) {
  if (fileNumber < 0 || fileNumber >= static_cast<int>(State()->keyPositions.size())) return nullptr;
  return &State()->keyPositions[static_cast<std::size_t>(fileNumber)];
}

}  // namespace idx
