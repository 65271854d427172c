// The key set-up of an index member: from key length, duplicate mode and key
// type it derives the node capacities and the compression unit that the
// member header keeps (keylen, kcmprs, dupmod, padchr, maxnlb, maxlfb, mrkmax,
// kyunit at header offset 272), and the bits the host's defmsk gains.
#pragma once

#include <cstdint>

namespace idx {

struct KeySetupRequest {
  int keylen = 0;
  int dupmod = 0;
  int keyType = 0;         // without bit 0x10 (the caller keeps that in delmod)
  bool withMarks = false;  // transaction-logging leaves; never set by the converter
  int nodsiz = 1024;
  bool huge = false;
  std::uint32_t xmode32 = 0;
};

struct KeySetupResult {
  int keylen = 0;
  int kcmprs = 0;
  int dupmod = 0;
  int padchr = 0x20;
  int maxnlb = 0;
  int maxlfb = 0;
  int mrkmax = 0;
  std::uint32_t kyunit = 0;
  std::uint32_t defmskAdd = 0;
};

// Extended-mode bits that give a file its extended header; duplicate modes 3
// to 5 and the compression unit need them.
inline constexpr std::uint32_t kExtendedModeMask = 0x315E004A;

// 0 or the error: kErrKeyTooLongForNode (fewer than three largest entries
// fit), kErrKeyTooLong (longer than 1024), kErrKeyShorterThanSuffix (negative,
// or shorter than the duplicate suffix), kErrBadKeyType (key type bit 1 or 2),
// kErrKeyLengthMismatch (duplicate modes 3..5 without extended header).
int ComputeKeySetup(const KeySetupRequest& request, KeySetupResult& result);

}  // namespace idx
