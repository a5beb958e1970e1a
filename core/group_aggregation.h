#pragma once

#include <cstddef>

#include "core/aggregation.h"
#include "core/aggregation_kernel.h"
#include "core/block_size.h"
#include "core/stage_run.h"

namespace quorvel {

// Adds the n filtered blocks of channel k, member s at image position
// (rows[s], columns[s]), into image columns firstColumn ... endColumn - 1,
// plus the block offsets when the stage has them; with the run's vector
// kernel, else with the scalar reference. The planes hold the rows
// `planes` names.
template <int kBlockSize, bool kWithOffset>
inline void accumulateGroupChannel(const StageGeometry& g, const PlaneRows& planes, float* output,
                                   float* const* weightPlanes, int k, int n, const int* rows, const int* columns,
                                   const FilteredGroup& group, AccumulationKernel kernel, int firstColumn,
                                   int endColumn) {
  const std::ptrdiff_t planeRows = planes.rows != 0 ? planes.rows : g.rows;
  const AccumulationTarget target{output + planeRows * g.cols * k, weightPlanes[k], planeRows, firstColumn, endColumn,
                                  planes.firstRow};
  const PlacedBlocks blocks{n, rows, columns, group.blocks, kWithOffset ? group.offsets : nullptr,
                            group.weightedWindow, blockSizeOf<kBlockSize>(g.blockSize)};
  if (kernel != nullptr) {
    kernel(target, blocks);
  } else {
    accumulateBlocksReference<kBlockSize, kWithOffset>(target, blocks);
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
