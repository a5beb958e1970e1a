#pragma once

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

// Wiener stage, one channel of a group of n: pilot and noisy groups along
// the stack, Wiener shrinkage of the noisy group, inverse transforms at every
// position. Leaves the filtered blocks and the weighted window in `out`.
template <int kBlockSize, StackTransform kStack, BlockTransform kBlock, typename Run>
inline void filterWienerGroupChannel(const Run& run, int k, int n, const FilteredGroup& out) {
  const StageGeometry& g = *run.geometry;
  const StageInputs& in = *run.inputs;
  const WienerInputs& wiener = *run.stageInputs;
  const StageBuffers& b = *run.buffers;
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const int count = n1 * n1;
  const float* pilotBand = pilotSpectra(b, k);
  const float* noisyBand = noisySpectra(b, k);
  float* pilotGroup = b.groupBlocks;
  const float* forwardStack = kStack == StackTransform::Matrices ? b.forwardStackTable[n - 1] : nullptr;
  const float* inverseStack = kStack == StackTransform::Matrices ? b.inverseStackTable[n - 1] : nullptr;
  std::ptrdiff_t members[64];
  groupMemberPositions(run, n, members);
  const float noiseVariance = channelNoiseVariance(in.noiseSigma, in.channelNoiseScale[k]);

  // The pilot group's storage takes the block-major spectra once the pilot
  // coefficients are no longer needed.
  float* spectra = pilotGroup;
  WienerGroupSpectra group;
  group.pilotBand = pilotBand;
  group.noisyBand = noisyBand;
  group.members = members;
  group.n = n;
  group.positionCount = count;
  group.stack = kStack;
  group.forwardStack = forwardStack;
  group.inverseStack = inverseStack;
  group.noiseVariance = noiseVariance;
  group.spectra = spectra;
  const double squaredFactorSum =
      wiener.groupKernel != nullptr
          ? wiener.groupKernel(group)
          : wienerFilterGroupReference<kStack>(
                group, WienerReferenceScratch{b.gatherA, b.gatherB, b.groupCoefficients, b.transformScratch});
  inverseBlockTransforms<kBlock, kBlockSize>(spectra, n, in.inverseMatrix, g.blockSize, b.transformScratch,
                                             out.blocks, in.kernels.inverseTransforms);

  prepareWeightedWindow<kBlockSize>(groupWeightOf(squaredFactorSum, run.weightPrecision), in.aggregationWindow,
                                    g.blockSize, out.weightedWindow);
}

}  // namespace quorvel
