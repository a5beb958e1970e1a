#pragma once

#include <cstddef>

#include "core/aggregation.h"
#include "core/block_transform.h"
#include "core/stack_transform.h"
#include "core/stage_run.h"
#include "thr_module/hard_threshold.h"

namespace quorvel {

// First stage, one channel of a group of n: stack transforms of the spectra
// and the means, hard thresholding, inverse transforms, aggregation with the
// filtered means as block offsets. Returns the retained count.
template <int kBlockSize, StackTransform kStack, BlockTransform kBlock>
inline float thresholdGroupChannel(const StageRun& run, int k, int referenceRow, int n) {
  const StageGeometry& g = *run.geometry;
  const StageInputs& in = *run.inputs;
  const StageBuffers& b = *run.buffers;
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const int count = n1 * n1;
  const float* spectra = b.bandA[k];
  const float* means = b.bandB[k];
  const float* forwardStack = kStack == StackTransform::Matrices ? b.forwardStackTable[n - 1] : nullptr;
  const float* inverseStack = kStack == StackTransform::Matrices ? b.inverseStackTable[n - 1] : nullptr;

  for (int p = 0; p < count; ++p) {
    for (int s = 0; s < n; ++s) {
      b.groupBlocks[s] = spectra[static_cast<std::ptrdiff_t>(groupMember(run, s)) * count + p];
    }
    stackForward<kStack>(b.groupBlocks, n, forwardStack, b.groupCoefficients + static_cast<std::ptrdiff_t>(p) * n);
  }
  for (int s = 0; s < n; ++s) b.groupMeans[s] = means[groupMember(run, s)];
  stackForward<kStack>(b.groupMeans, n, forwardStack, b.meanCoefficients);

  const float threshold = channelThreshold(in.noiseSigma, in.hardThresholdFactor, in.channelNoiseScale[k]);
  const float meanThreshold = threshold * (1.0f / static_cast<float>(n1));
  const float retained = hardThresholdGroup<kStack>(b.groupCoefficients, b.meanCoefficients, n, count, threshold,
                                                    in.thresholdWeights, meanThreshold, b.retainedMask);

  stackInverse<kStack>(b.meanCoefficients, n, inverseStack, b.transformScratch, b.groupMeans, 1);
  for (int p = 0; p < count; ++p) {
    if (b.retainedMask[p] != 0) {
      stackInverse<kStack>(b.groupCoefficients + static_cast<std::ptrdiff_t>(p) * n, n, inverseStack,
                           b.transformScratch, b.groupBlocks + p, count);
    } else {
      for (int s = 0; s < n; ++s) b.groupBlocks[p + s * count] = 0.0f;
    }
  }
  for (int s = 0; s < n; ++s) {
    inverseBlockTransform<kBlock, kBlockSize>(b.groupBlocks + s * count, in.inverseMatrix, g.blockSize,
                                              b.transformScratch, b.groupCoefficients + s * count);
  }

  prepareWeightedWindow<kBlockSize>(groupWeightOf(retained, run.weightPrecision), in.aggregationWindow,
                                    g.blockSize, b.weightedWindow);
  float* numerator = run.output + planeSize(g) * static_cast<std::size_t>(k);
  for (int s = 0; s < n; ++s) {
    int column;
    const int row = memberImageRow(groupMember(run, s), g.blockCols, run.ring.refSlot, referenceRow,
                                   g.searchHalfWidth, g.ringRows, &column);
    accumulateBlock<kBlockSize, true>(numerator, b.weightPlanes[k], g.rows, row, column,
                                      b.groupCoefficients + s * count, b.groupMeans[s], b.weightedWindow,
                                      g.blockSize);
  }
  return retained;
}

}  // namespace quorvel
