#pragma once

#include <algorithm>
#include <cstddef>

#include "core/aggregation.h"
#include "core/block_transform.h"
#include "core/group_aggregation.h"
#include "core/stack_transform.h"
#include "core/stage_run.h"
#include "wiener_module/wiener_bands.h"
#include "wiener_module/wiener_filter.h"
#include "wiener_module/wiener_group_kernel.h"
#include "wiener_module/wiener_group_reference.h"

namespace quorvel {

// Wiener stage, channels first ... first + channels - 1 of a group of n side
// by side: pilot and noisy groups along the stack, Wiener shrinkage of the
// noisy groups, inverse stack transforms at every position. Leaves channel
// first + c's block-major spectra at groupBlocks + c * L * N1^2 and its sum
// of squared factors in channelSums[c].
template <int kBlockSize, StackTransform kStack, typename Run>
inline void filterWienerGroupStacks(const Run& run, int first, int channels, int n) {
  const StageGeometry& g = *run.geometry;
  const StageInputs& in = *run.inputs;
  const WienerInputs& wiener = *run.stageInputs;
  const StageBuffers& b = *run.buffers;
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const int count = n1 * n1;
  std::ptrdiff_t members[64];
  groupMemberPositions(run, n, members);
  WienerGroupSpectra group;
  group.members = members;
  group.n = n;
  group.positionCount = count;
  group.stack = kStack;
  group.forwardStack = kStack == StackTransform::Matrices ? b.forwardStackTable[n - 1] : nullptr;
  group.inverseStack = kStack == StackTransform::Matrices ? b.inverseStackTable[n - 1] : nullptr;
  group.channels = channels;
  for (int c = 0; c < channels; ++c) {
    const int k = first + c;
    // The spectra's storage holds the pilot group until its coefficients
    // are no longer needed.
    group.channel[c] = WienerChannelSpectra{pilotSpectra(b, k), noisySpectra(b, k),
                                            channelNoiseVariance(in.noiseSigma, in.channelNoiseScale[k]),
                                            b.groupBlocks + static_cast<std::ptrdiff_t>(c) * g.maxGroupSize * count};
  }
  if (wiener.groupKernel != nullptr) {
    wiener.groupKernel(group, b.channelSums);
  } else {
    wienerFilterGroupReference<kStack>(
        group, WienerReferenceScratch{b.gatherA, b.gatherB, b.groupCoefficients, b.transformScratch}, b.channelSums);
  }
}

// Wiener stage, one channel of a group of n; the driver gives the channels
// of a group in turn, k = 0 ... K - 1. The first channel of every
// kChannelsSideBySide filters the stacks of all of them; each channel then
// transforms its spectra back and leaves the filtered blocks and the
// weighted window in `out`.
template <int kBlockSize, StackTransform kStack, BlockTransform kBlock, typename Run>
inline void filterWienerGroupChannel(const Run& run, int k, int n, const FilteredGroup& out) {
  const StageGeometry& g = *run.geometry;
  const StageInputs& in = *run.inputs;
  const StageBuffers& b = *run.buffers;
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const int c = k % kChannelsSideBySide;
  if (c == 0) filterWienerGroupStacks<kBlockSize, kStack>(run, k, std::min(kChannelsSideBySide, g.channels - k), n);
  float* spectra = b.groupBlocks + static_cast<std::ptrdiff_t>(c) * g.maxGroupSize * n1 * n1;
  inverseBlockTransforms<kBlock, kBlockSize>(spectra, n, in.inverseMatrix, g.blockSize, b.transformScratch,
                                             out.blocks, inverseTransformsInto(in.kernels, out));
  prepareWeightedWindow<kBlockSize>(groupWeightOf(b.channelSums[c], run.weightPrecision), in.aggregationWindow,
                                    g.blockSize, out.weightedWindow);
}

}  // namespace quorvel
