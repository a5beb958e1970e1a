#pragma once

#include <cstddef>

namespace quorvel {

// Asks for every cache line of positions first ... end - 1 (all of them by
// default) of the n members' spectra at once, so that their misses overlap
// instead of stalling the gathers position after position. Always inlined:
// GCC takes a call of a function that only prefetches for one without
// effects and drops it.
[[gnu::always_inline]] inline void prefetchGroupSpectra(const float* band, const std::ptrdiff_t* members, int n,
                                 std::ptrdiff_t positionCount, std::ptrdiff_t first = 0, std::ptrdiff_t end = -1) {
  constexpr std::ptrdiff_t kLineFloats = 64 / sizeof(float);
  if (end < 0) end = positionCount;
  for (int s = 0; s < n; ++s) {
    const float* spectrum = band + members[s] * positionCount;
    for (std::ptrdiff_t q = first; q < end; q += kLineFloats) __builtin_prefetch(spectrum + q);
    __builtin_prefetch(spectrum + end - 1);
  }
}

}  // namespace quorvel
