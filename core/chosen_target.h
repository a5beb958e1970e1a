#pragma once

#include "hwy/targets.h"

namespace quorvel {

// The entry of a Highway dispatch table (HWY_DISPATCH_TABLE of an
// HWY_EXPORT) for the best target of this machine, looked up once so that
// a run calls its kernels without going through the dispatch again.
template <typename Function>
Function* chosenTarget(Function* const* table) {
#if HWY_IDE || ((HWY_TARGETS & (HWY_TARGETS - 1)) == 0)
  return table[0];  // built for one target only: the table has one entry
#endif
  hwy::ChosenTarget& chosen = hwy::GetChosenTarget();
  chosen.Update(hwy::SupportedTargets());
  return table[chosen.GetIndex()];
}

}  // namespace quorvel
