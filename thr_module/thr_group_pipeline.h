#pragma once

#include <cstddef>

#include "core/aggregation.h"
#include "core/block_transform.h"
#include "core/group_aggregation.h"
#include "core/stack_transform.h"
#include "core/stage_run.h"
#include "thr_module/hard_threshold.h"
#include "thr_module/thr_bands.h"
#include "thr_module/thr_group_kernel.h"
#include "thr_module/thr_group_reference.h"

namespace quorvel {

// First stage, one channel of a group of n: stack transforms of the spectra
// and the means, hard thresholding, inverse transforms. Leaves the filtered
// blocks, the filtered means (the block offsets) and the weighted window in
// `out`, and returns the retained count. The group's means and their stack
// coefficients go through the working block's two gather vectors. Without
// the vector group kernel the scalar reference runs (thr_group_reference.h).
template <int kBlockSize, StackTransform kStack, BlockTransform kBlock, typename Run>
inline float filterThrGroupChannel(const Run& run, int k, int n, const FilteredGroup& out) {
  const StageGeometry& g = *run.geometry;
  const StageInputs& in = *run.inputs;
  const ThrInputs& thr = *run.stageInputs;
  const StageBuffers& b = *run.buffers;
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const int count = n1 * n1;
  const float* spectra = thrSpectra(b, k);
  const float* means = thrMeans(b, k);
  const float* forwardStack = kStack == StackTransform::Matrices ? b.forwardStackTable[n - 1] : nullptr;
  const float* inverseStack = kStack == StackTransform::Matrices ? b.inverseStackTable[n - 1] : nullptr;
  std::ptrdiff_t members[64];
  groupMemberPositions(run, n, members);
  const float threshold = channelThreshold(in.noiseSigma, thr.hardThresholdFactor, in.channelNoiseScale[k]);
  const float meanThreshold = threshold * (1.0f / static_cast<float>(n1));

  const StackLevelFactors factors = stackLevelFactors<kStack>(n, thr.thresholdWeights);
  ThrGroupSpectra group;
  group.band = spectra;
  group.members = members;
  group.n = n;
  group.positionCount = count;
  group.stack = kStack;
  group.forwardStack = forwardStack;
  group.inverseStack = inverseStack;
  group.thresholdWeights = thr.thresholdWeights;
  group.coarseThreshold = threshold;
  group.secondLevelThreshold = kStack == StackTransform::Haar ? factors.second * threshold : threshold;
  group.finestLevelThreshold = kStack == StackTransform::Haar ? factors.finest * threshold : threshold;
  group.spectra = b.groupBlocks;
  const ThrGroupMeans groupMeans{means, meanThreshold, b.gatherA, b.gatherB, out.offsets};

  float retained;
  if (thr.groupKernel != nullptr) {
    // The spectra in one call of the vector kernel, lanes across positions;
    // the means are a single position and stay scalar.
    const int survivors = thr.groupKernel(group);
    for (int s = 0; s < n; ++s) groupMeans.gathered[s] = means[members[s]];
    stackForward<kStack>(groupMeans.gathered, n, forwardStack, groupMeans.coefficients);
    // The count is a whole number far below 2^24: adding ones in single
    // precision gives the same value.
    retained = thresholdMeanCoefficients<kStack>(groupMeans.coefficients, n, meanThreshold, factors,
                                                 1.0f + static_cast<float>(survivors));
    stackInverse<kStack>(groupMeans.coefficients, n, inverseStack, b.transformScratch, out.offsets, 1);
  } else {
    retained = thresholdGroupReference<kStack>(
        group, groupMeans, ThrReferenceScratch{b.groupCoefficients, b.coefficientFlags, b.transformScratch});
  }
  inverseBlockTransforms<kBlock, kBlockSize>(b.groupBlocks, n, in.inverseMatrix, g.blockSize, b.transformScratch,
                                             out.blocks, inverseTransformsInto(in.kernels, out));

  prepareWeightedWindow<kBlockSize>(groupWeightOf(retained, run.weightPrecision), in.aggregationWindow,
                                    g.blockSize, out.weightedWindow);
  return retained;
}

}  // namespace quorvel
