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

namespace quorvel {

// First stage, one channel of a group of n: stack transforms of the spectra
// and the means, hard thresholding, inverse transforms. Leaves the filtered
// blocks, the filtered means (the block offsets) and the weighted window in
// `out`, and returns the retained count. The group's means and their stack
// coefficients go through the working block's two gather vectors.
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
  float* groupMeans = b.gatherA;
  float* meanCoefficients = b.gatherB;
  const float* forwardStack = kStack == StackTransform::Matrices ? b.forwardStackTable[n - 1] : nullptr;
  const float* inverseStack = kStack == StackTransform::Matrices ? b.inverseStackTable[n - 1] : nullptr;
  std::ptrdiff_t members[64];
  groupMemberPositions(run, n, members);
  const float threshold = channelThreshold(in.noiseSigma, thr.hardThresholdFactor, in.channelNoiseScale[k]);
  const float meanThreshold = threshold * (1.0f / static_cast<float>(n1));

  float retained;
  if (in.vectorKernels) {
    // The spectra in one dispatched call, lanes across positions; the means
    // are a single position and stay scalar.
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
    const int survivors = thresholdGroupSpectra(group);
    for (int s = 0; s < n; ++s) groupMeans[s] = means[members[s]];
    stackForward<kStack>(groupMeans, n, forwardStack, meanCoefficients);
    // The count is a whole number far below 2^24: adding ones in single
    // precision gives the same value.
    retained = thresholdMeanCoefficients<kStack>(meanCoefficients, n, meanThreshold, factors,
                                                 1.0f + static_cast<float>(survivors));
    stackInverse<kStack>(meanCoefficients, n, inverseStack, b.transformScratch, out.offsets, 1);
  } else {
    for (int p = 0; p < count; ++p) {
      for (int s = 0; s < n; ++s) b.groupBlocks[s] = spectra[members[s] * count + p];
      stackForward<kStack>(b.groupBlocks, n, forwardStack, b.groupCoefficients + static_cast<std::ptrdiff_t>(p) * n);
    }
    for (int s = 0; s < n; ++s) groupMeans[s] = means[members[s]];
    stackForward<kStack>(groupMeans, n, forwardStack, meanCoefficients);

    retained = hardThresholdGroup<kStack>(b.groupCoefficients, meanCoefficients, n, count, threshold,
                                          thr.thresholdWeights, meanThreshold, b.coefficientFlags);

    stackInverse<kStack>(meanCoefficients, n, inverseStack, b.transformScratch, out.offsets, 1);
    for (int p = 0; p < count; ++p) {
      if (b.coefficientFlags[p] != 0) {
        stackInverse<kStack>(b.groupCoefficients + static_cast<std::ptrdiff_t>(p) * n, n, inverseStack,
                             b.transformScratch, b.groupBlocks + p, count);
      } else {
        for (int s = 0; s < n; ++s) b.groupBlocks[p + s * count] = 0.0f;
      }
    }
  }
  inverseBlockTransforms<kBlock, kBlockSize>(b.groupBlocks, n, in.inverseMatrix, g.blockSize, b.transformScratch,
                                             out.blocks, in.vectorKernels);

  prepareWeightedWindow<kBlockSize>(groupWeightOf(retained, run.weightPrecision), in.aggregationWindow,
                                    g.blockSize, out.weightedWindow);
  return retained;
}

}  // namespace quorvel
