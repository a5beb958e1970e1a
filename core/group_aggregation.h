#pragma once

#include <cstddef>

#include "core/aggregation.h"
#include "core/aggregation_kernel.h"
#include "core/block_size.h"
#include "core/stage_run.h"

namespace quorvel {

// Adds the n filtered blocks of channel k, member s at image position
// (rows[s], columns[s]), plus the block offsets when the stage has them;
// in vectors unless the scalar reference is asked for.
template <int kBlockSize, bool kWithOffset>
inline void accumulateGroupChannel(const StageGeometry& g, float* output, float* const* weightPlanes, int k, int n,
                                   const int* rows, const int* columns, const FilteredGroup& group,
                                   bool vectorKernels) {
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const int count = n1 * n1;
  float* numerator = output + planeSize(g) * static_cast<std::size_t>(k);
  if (vectorKernels && n1 <= kMaxVectorAggregationBlockSize) {
    accumulateBlocksInVectors(numerator, weightPlanes[k], g.rows, n, rows, columns, group.blocks,
                              kWithOffset ? group.offsets : nullptr, group.weightedWindow, n1, 0, g.cols);
    return;
  }
  for (int s = 0; s < n; ++s) {
    accumulateBlock<kBlockSize, kWithOffset>(numerator, weightPlanes[k], g.rows, rows[s], columns[s],
                                             group.blocks + s * count, kWithOffset ? group.offsets[s] : 0.0f,
                                             group.weightedWindow, g.blockSize);
  }
}

// Image positions of the n members of the current group.
template <typename Run>
inline void groupMemberImagePositions(const Run& run, int referenceRow, int n, int* rows, int* columns) {
  const StageGeometry& g = *run.geometry;
  for (int s = 0; s < n; ++s) {
    rows[s] = memberImageRow(groupMember(run, s), g.blockCols, run.ring.refSlot, referenceRow, g.searchHalfWidth,
                             g.ringRows, &columns[s]);
  }
}

}  // namespace quorvel
