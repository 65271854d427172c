#include "index/key_setup.h"
#include "storage/errors.h"

namespace idx {

int ComputeKeySetup(const KeySetupRequest& rq, KeySetupResult& out) {
  const int c = rq.huge ? 8 : 4;
  const int h = rq.huge ? 28 : 18;
  const int keylen = rq.keylen;
  const int dup = rq.dupmod;
  const bool dupForm = dup == 1 || dup == 3 || dup == 5;

  out = KeySetupResult{};
  out.keylen = keylen;
  out.kcmprs = rq.keyType;
  out.dupmod = dup;
  out.padchr = 0x20;
  if (dup == 3 || dup == 4) out.defmskAdd |= 0x6000;
  if (dup == 5) out.defmskAdd |= 0x2000;

  int g = keylen;
  if (rq.keyType & 0x04) ++g;
  if (rq.keyType & 0x08) ++g;

  const bool extended = (rq.xmode32 & kExtendedModeMask) != 0;
  if (g != keylen && extended) {
    const int k = keylen - ((dup == 1 || dup == 2 || dup == 3 || dup == 5) ? c : 0);
    if (k > 255) {
      out.kyunit = static_cast<std::uint32_t>((k - 1) / 255 + 1);
      out.defmskAdd |= 0x1000;
    }
  }

  out.maxnlb = rq.nodsiz - h;

  // A negative key length can make the largest entry empty or negative: such
  // a key is refused for its length, not divided by.
  if (g + c > 0 && out.maxnlb / (g + c) < 3) return kErrKeyTooLongForNode;
  if (keylen > 1024) return kErrKeyTooLong;
  if (keylen < 0 || (dupForm && keylen < c) || g + c <= 0) return kErrKeyShorterThanSuffix;
  if (rq.keyType & 3) return kErrBadKeyType;
  if (dup >= 3 && dup <= 5 && !extended) return kErrKeyLengthMismatch;

  int t = 0;
  if (dupForm) {
    if (g <= 0) return kErrKeyShorterThanSuffix;
    t = out.maxnlb / g;
    out.maxlfb = (t - 1) * g;
  } else {
    t = out.maxnlb / (g + c);
    out.maxlfb = t * (g + c) - g;
  }
  if (t < 3) return kErrKeyTooLongForNode;

  // With marks, part of the leaf would be reserved for the mark area; that
  // belongs to transaction logging, which this engine does not offer.
  out.mrkmax = rq.nodsiz / 4;
  return 0;
}

}  // namespace idx
