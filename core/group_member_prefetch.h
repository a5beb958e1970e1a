#pragma once

#include <cstddef>

#include "core/cache_line.h"

namespace quorvel {

// Asks for every cache line of the n members' spectra at once, so that
// their misses overlap instead of stalling the gathers position after
// position. Always inlined: GCC takes a call of a function that only
// prefetches for one without effects and drops it.
[[gnu::always_inline]] inline void prefetchGroupSpectra(const float* band, const std::ptrdiff_t* members, int n,
                                                        std::ptrdiff_t positionCount) {
  for (int s = 0; s < n; ++s) {
    const float* spectrum = band + members[s] * positionCount;
    for (std::ptrdiff_t q = 0; q < positionCount; q += kCacheLineFloats) __builtin_prefetch(spectrum + q);
    __builtin_prefetch(spectrum + positionCount - 1);
  }
}

}  // namespace quorvel
