#include "storage/header.h"

#include <algorithm>

namespace storage {

CreateShape ShapeFromCreateBlock(const ExtCreateBlock* block, std::uint16_t storedMode) {
  CreateShape shape;
  if (block == nullptr) {
    shape.xmode32 = kXmodeExtHeader;
  } else {
    std::uint32_t mode = block->xmode;
    if (block->extensionSize != 0) {
      shape.xextsz = std::max<std::uint32_t>(block->extensionSize, 65536);
      mode |= kXmodeXextsz;
    }
    if (block->firstExtension != 0) {
      shape.xfrstx = block->firstExtension;
      mode |= kXmodeXfrstx;
    }
    const std::uint64_t limit =
        (static_cast<std::uint64_t>(block->sizeLimitHigh) << 32) | block->sizeLimitLow;
    if (limit != 0) {
      shape.sizeLimit = limit;
      mode |= kXmodeSizeLimit;
    } else {
      mode &= ~kXmodeSizeLimit;
    }
    if ((mode & (kXmodeNoExtHeader | kXmodeNoAltLayout)) == 0) mode |= kXmodeAltLayout;
    // The alternative layout stays only with superfile hosts and transaction files.
    if ((storedMode & (kModeSuperfileHost | kModeTransaction)) == 0) mode &= ~kXmodeAltLayout;
    shape.xmode32 = mode;
  }
  shape.extHeader = (shape.xmode32 & kXmodeGivesExtHeader) != 0;
  if (shape.extHeader) {
    shape.xmode32 |= kXmodeExtHeader;
  } else {
    shape.xextsz = 0;
    shape.xfrstx = 0;
    shape.sizeLimit = 0;
  }
  shape.huge = shape.extHeader && (shape.xmode32 & kXmodeHuge) != 0;
  return shape;
}

}  // namespace storage
