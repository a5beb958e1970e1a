#pragma once

#include "core/aggregation_kernel.h"
#include "core/block_transform_kernels.h"
#include "core/full_search_vectors.h"

namespace quorvel {

// The vector kernels of one run, chosen once in the plan for this machine's
// widest vectors. A null entry runs the scalar reference code beside the
// call instead (block_transform.h, block_matching.h, aggregation.h): the
// same bits, for tests and benchmarks, and for block sizes the vector code
// does not take.
struct StageKernels {
  FullSearchKernel fullSearch = nullptr;
  FullSearchRowKernel fullSearchRow = nullptr;  // distances without the block means only
  NoisyRowTransformKernel transformNoisyRow = nullptr;
  PilotRowTransformKernel transformPilotRow = nullptr;
  InverseTransformsKernel inverseTransforms = nullptr;
  InverseTransformsKernel inverseTransformsPastCache = nullptr;  // into records (FilteredGroup::pastCache)
  AccumulationKernel accumulateBlocks = nullptr;
};

// Every kernel that serves a stage whose distance takes the block means or
// not, with blocks of `blockSize` (`fixedBlockSize` the variant's
// compile-time size, 0 for the generic variants); none when `vectorKernels`
// is false.
StageKernels chooseStageKernels(bool vectorKernels, bool meansInDistance, int fixedBlockSize, int blockSize);

}  // namespace quorvel
