#pragma once

#include <cstddef>

#include "core/stack_transform.h"
#include "wiener_module/wiener_filter.h"
#include "wiener_module/wiener_group_kernel.h"

namespace quorvel {

// Working memory of the scalar reference: two gather vectors of n, the
// noisy group's n * N1^2 stack coefficients, the stack transform's scratch.
struct WienerReferenceScratch {
  float* pilotGather = nullptr;
  float* noisyGather = nullptr;
  float* noisyCoefficients = nullptr;
  float* transform = nullptr;
};

// The scalar reference of the Wiener group filter, which the vector kernel
// (wienerFilterGroupSpectra) matches bit for bit, channel after channel:
// both groups along the stack, Wiener shrinkage of the noisy one, its
// inverse stack transform. A channel's spectra hold the pilot's stack
// coefficients until they are used, then the block-major filtered spectra.
// squaredFactorSums[c] receives channel c's sum of the squared factors.
template <StackTransform kStack>
inline void wienerFilterGroupReference(const WienerGroupSpectra& group, const WienerReferenceScratch& scratch,
                                       double* squaredFactorSums) {
  const int n = group.n;
  const int count = group.positionCount;
  for (int c = 0; c < group.channels; ++c) {
    const WienerChannelSpectra& channel = group.channel[c];
    float* pilotGroup = channel.spectra;
    float* noisyGroup = scratch.noisyCoefficients;
    for (int p = 0; p < count; ++p) {
      for (int s = 0; s < n; ++s) {
        const std::ptrdiff_t at = group.members[s] * count + p;
        scratch.pilotGather[s] = channel.pilotBand[at];
        scratch.noisyGather[s] = channel.noisyBand[at];
      }
      stackForward<kStack>(scratch.pilotGather, n, group.forwardStack, pilotGroup + static_cast<std::ptrdiff_t>(p) * n);
      stackForward<kStack>(scratch.noisyGather, n, group.forwardStack, noisyGroup + static_cast<std::ptrdiff_t>(p) * n);
    }

    squaredFactorSums[c] = wienerFilterGroup(noisyGroup, pilotGroup, static_cast<std::ptrdiff_t>(n) * count,
                                             channel.noiseVariance, n >= 4);

    for (int p = 0; p < count; ++p) {
      stackInverse<kStack>(noisyGroup + static_cast<std::ptrdiff_t>(p) * n, n, group.inverseStack, scratch.transform,
                           channel.spectra + p, count);
    }
  }
}

}  // namespace quorvel
