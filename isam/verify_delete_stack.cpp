// The delete stack of the data file: every link a deleted slot inside the
// file, no loop; its length is compared with the physical walk's count.
//
// The walk is the checker's own and not storage::CheckDeleteStack, which
// decodes the same links for the engine: the check must stay independent of
// the reader it judges, so that a fault in the engine's reading cannot hide
// itself from the check. It also reads otherwise: straight from the file,
// past the data-page cache, bounded by the file's size where the engine
// trusts the header's logical end, and it reports findings with their places
// instead of status-log lines.
#include "isam/verify_check.h"

#include <array>

namespace isam::verify_detail {

void SetCheck::CheckDeleteStack() {
  const storage::HeaderImage& h = data_->header;
  std::uint64_t pos = h.Pos(HeaderPos::kDelstk);
  const bool allOnes = h.delstk() == kAllOnes32 && (!data_->huge || h.delstk2() == kAllOnes32);
  if (allOnes || datlen_ == 0) return;  // the reset form a new record repairs
  const std::size_t markLen = data_->huge ? 9 : 5;
  std::uint64_t from = 0;
  while (pos != 0) {
    if (!IsSlot(pos)) {
      Finding("the delete stack leads out of the file (to " + Number(pos) + ")", dataName_, from);
      return;
    }
    if (stackLength_ == slots_) {
      Finding("the delete stack loops", dataName_, pos);
      return;
    }
    std::array<std::uint8_t, 9> mark{};
    if (storage::ReadAt(*data_, pos, std::span(mark.data(), markLen), storage::kIoDirect) != kErrNone) {
      Finding("a deleted slot cannot be read", dataName_, pos);
      return;
    }
    if (mark[0] != storage::kDeleteMark) {
      Finding("the delete stack names a slot that is not deleted", dataName_, pos);
      return;
    }
    ++stackLength_;
    from = pos;
    pos = le::Load32(mark.data() + 1);
    if (data_->huge) pos |= static_cast<std::uint64_t>(le::Load32(mark.data() + 5)) << 32;
  }
  stackComplete_ = true;
}

}  // namespace isam::verify_detail
