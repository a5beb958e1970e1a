#pragma once

#include <cstddef>

#include "core/aggregation.h"
#include "core/block_transform.h"
#include "core/stack_transform.h"
#include "core/stage_run.h"
#include "wiener_module/wiener_filter.h"

namespace quorvel {

// Wiener stage, one channel of a group of n: pilot and noisy groups along
// the stack, Wiener shrinkage of the noisy group, inverse transforms at every
// position, aggregation without offsets.
template <int kBlockSize, StackTransform kStack, BlockTransform kBlock>
inline void wienerGroupChannel(const StageRun& run, int k, int referenceRow, int n) {
  const StageGeometry& g = *run.geometry;
  const StageInputs& in = *run.inputs;
  const StageBuffers& b = *run.buffers;
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const int count = n1 * n1;
  const float* pilotBand = b.bandA[k];
  const float* noisyBand = b.bandB[k];
  float* noisyGroup = b.groupCoefficients;
  float* pilotGroup = b.groupBlocks;
  const float* forwardStack = kStack == StackTransform::Matrices ? b.forwardStackTable[n - 1] : nullptr;
  const float* inverseStack = kStack == StackTransform::Matrices ? b.inverseStackTable[n - 1] : nullptr;

  for (int p = 0; p < count; ++p) {
    for (int s = 0; s < n; ++s) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(groupMember(run, s)) * count + p;
      b.gatherA[s] = pilotBand[at];
      b.gatherB[s] = noisyBand[at];
    }
    stackForward<kStack>(b.gatherA, n, forwardStack, pilotGroup + static_cast<std::ptrdiff_t>(p) * n);
    stackForward<kStack>(b.gatherB, n, forwardStack, noisyGroup + static_cast<std::ptrdiff_t>(p) * n);
  }

  const double squaredFactorSum =
      wienerFilterGroup(noisyGroup, pilotGroup, static_cast<std::ptrdiff_t>(n) * count,
                        channelNoiseVariance(in.noiseSigma, in.channelNoiseScale[k]), n >= 4);

  // The pilot group is not needed any more: it takes the block-major spectra.
  float* spectra = pilotGroup;
  for (int p = 0; p < count; ++p) {
    stackInverse<kStack>(noisyGroup + static_cast<std::ptrdiff_t>(p) * n, n, inverseStack, b.transformScratch,
                         spectra + p, count);
  }
  for (int s = 0; s < n; ++s) {
    inverseBlockTransform<kBlock, kBlockSize>(spectra + s * count, in.inverseMatrix, g.blockSize,
                                              b.transformScratch, noisyGroup + s * count);
  }

  prepareWeightedWindow<kBlockSize>(groupWeightOf(squaredFactorSum, run.weightPrecision), in.aggregationWindow,
                                    g.blockSize, b.weightedWindow);
  float* numerator = run.output + planeSize(g) * static_cast<std::size_t>(k);
  for (int s = 0; s < n; ++s) {
    int column;
    const int row = memberImageRow(groupMember(run, s), g.blockCols, run.ring.refSlot, referenceRow,
                                   g.searchHalfWidth, g.ringRows, &column);
    accumulateBlock<kBlockSize, false>(numerator, b.weightPlanes[k], g.rows, row, column, noisyGroup + s * count,
                                       0.0f, b.weightedWindow, g.blockSize);
  }
}

}  // namespace quorvel
