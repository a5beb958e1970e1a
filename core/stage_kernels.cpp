/*
 * Fills the table of vector kernels for one stage run, leaving an entry null wherever the scalar
 * code must run instead.
 */
#include "core/stage_kernels.h"

namespace quorvel {

StageKernels chooseStageKernels(bool vectorKernels, bool meansInDistance, int fixedBlockSize, int blockSize) {
  StageKernels kernels;
  if (!vectorKernels) return kernels;
  kernels.fullSearch = fullSearchInVectors(meansInDistance, fixedBlockSize);
  if (!meansInDistance) kernels.fullSearchRow = fullSearchRowInVectors(fixedBlockSize);
  if (vectorBlockTransformSupported(blockSize)) {
    kernels.transformNoisyRow = chosenNoisyRowTransform();
    kernels.transformPilotRow = chosenPilotRowTransform();
    kernels.inverseTransforms = chosenInverseTransforms();
    kernels.inverseTransformsPastCache = chosenInverseTransformsPastCache();
  }
  // Tested apart from the transforms: one of the two can be vector code while the other stays
  // scalar.
  if (blockSize <= kMaxVectorAggregationBlockSize) kernels.accumulateBlocks = chosenAccumulation();
  return kernels;
}

}  // namespace quorvel
