#pragma once

#include <cstddef>
#include <cstdint>

#include "core/stack_transform.h"
#include "thr_module/hard_threshold.h"
#include "thr_module/thr_group_kernel.h"

namespace quorvel {

// The means of a first-stage group: read from the stage band at the
// members' positions, transformed along the stack, thresholded and
// transformed back into the block offsets.
struct ThrGroupMeans {
  const float* band = nullptr;    // block means of the channel
  float threshold = 0.0f;         // the channel threshold / N1
  float* gathered = nullptr;      // n: the members' means
  float* coefficients = nullptr;  // n: their stack coefficients
  float* offsets = nullptr;       // out: n filtered means
};

// Working memory of the scalar reference: n * N1^2 stack coefficients,
// N1^2 flags, and the stack transform's scratch.
struct ThrReferenceScratch {
  float* coefficients = nullptr;
  std::uint8_t* retainedFlags = nullptr;
  float* transform = nullptr;
};

// The scalar reference of the first stage's group filter, which the vector
// kernel (thresholdGroupSpectra, the means beside it) matches bit for bit:
// the stack transforms of every position's n coefficients and of the means,
// hard thresholding of both, the inverse stack transforms. The filtered
// spectra go block-major to group.spectra (also the gather scratch); returns
// the retained count.
template <StackTransform kStack>
inline float thresholdGroupReference(const ThrGroupSpectra& group, const ThrGroupMeans& means,
                                     const ThrReferenceScratch& scratch) {
  const int n = group.n;
  const int count = group.positionCount;
  for (int p = 0; p < count; ++p) {
    for (int s = 0; s < n; ++s) group.spectra[s] = group.band[group.members[s] * count + p];
    stackForward<kStack>(group.spectra, n, group.forwardStack,
                         scratch.coefficients + static_cast<std::ptrdiff_t>(p) * n);
  }
  for (int s = 0; s < n; ++s) means.gathered[s] = means.band[group.members[s]];
  stackForward<kStack>(means.gathered, n, group.forwardStack, means.coefficients);

  const float retained =
      hardThresholdGroup<kStack>(scratch.coefficients, means.coefficients, n, count, group.coarseThreshold,
                                 group.thresholdWeights, means.threshold, scratch.retainedFlags);

  stackInverse<kStack>(means.coefficients, n, group.inverseStack, scratch.transform, means.offsets, 1);
  for (int p = 0; p < count; ++p) {
    if (scratch.retainedFlags[p] != 0) {
      stackInverse<kStack>(scratch.coefficients + static_cast<std::ptrdiff_t>(p) * n, n, group.inverseStack,
                           scratch.transform, group.spectra + p, count);
    } else {
      for (int s = 0; s < n; ++s) group.spectra[p + s * count] = 0.0f;
    }
  }
  return retained;
}

}  // namespace quorvel
