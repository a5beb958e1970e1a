#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/aggregation.h"
#include "core/aggregation_kernel.h"
#include "core/block_transform_kernels.h"
#include "core/block_matching.h"
#include "core/block_coefficients.h"
#include "core/block_transform.h"
#include "core/group_aggregation.h"
#include "core/row_record.h"
#include "core/stage_policy.h"
#include "core/stage_run.h"
#include "core/stage_stream.h"

namespace quorvel {

// Channel group of n blocks of `count` values in a record at `values`.
inline FilteredGroup recordedGroupAt(float* values, std::ptrdiff_t count, int n, bool pastCache) {
  return FilteredGroup{values + count + recordOffsetFloats(n), values + count, values, pastCache};
}

// The stage's match sources with the kernels the run chose.
template <StagePolicy Stage>
inline MatchSources matchSourcesOf(const StageBuffers& b, const int* slotRows, const StageKernels& kernels) {
  MatchSources sources = Stage::matchSources(b, slotRows, kernels.fullSearch);
  if constexpr (!Stage::kMeansInDistance) sources.fullSearchRowInVectors = kernels.fullSearchRow;
  return sources;
}

// Fills block row r of every channel's bands into ring row `slot`, as the
// stage keeps them (its policy's fillBandRowInVectors or fillBandBlock);
// channel 0's candidate spectra also go into the full search's copy.
template <StagePolicy Stage, int kBlockSize, BlockTransform kBlock>
inline void fillBandRows(const StageRun<Stage>& run, int r, int slot) {
  const StageGeometry& g = *run.geometry;
  const StageInputs& in = *run.inputs;
  const StageBuffers& b = *run.buffers;
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(n1) * n1;
  const std::ptrdiff_t stride = candidateColumnStride(g.blockCols);
  // Channel 0's candidate spectra again, in the full search's copy; the
  // columns past P stay zero.
  float* columns = b.candidateColumns != nullptr
                       ? b.candidateColumns + static_cast<std::ptrdiff_t>(slot) * count * stride
                       : nullptr;
  const bool inVectors = in.kernels.transformNoisyRow != nullptr;
  for (int k = 0; k < g.channels; ++k) {
    if (inVectors) {
      // One band row per call, lanes across the row's blocks.
      const std::ptrdiff_t rowStart = static_cast<std::ptrdiff_t>(slot) * g.blockCols;
      Stage::template fillBandRowInVectors<kBlockSize, kBlock>(run, k, r, slot, k == 0 ? columns : nullptr, rowStart);
      continue;
    }
    for (int c = 0; c < g.blockCols; ++c) {
      const std::ptrdiff_t position = static_cast<std::ptrdiff_t>(slot) * g.blockCols + c;
      Stage::template fillBandBlock<kBlockSize, kBlock>(run, k, r, c, position);
      if (k == 0 && columns != nullptr) {
        storeCandidateColumn(columns, count, c, b.candidateSpectra[0] + position * count, 1);
      }
    }
  }
  if (columns != nullptr) {
    for (int c = g.blockCols; c < stride; ++c) {
      float* column = columns + candidateColumnOffset(count, c);
      for (std::ptrdiff_t q = 0; q < count; ++q) column[q * kCandidateTileColumns] = 0.0f;
    }
  }
}

// The stage's group pipeline of channel k for the current group of n,
// filtered into the working buffers and aggregated at once. Returns what
// the pipeline returns (the stage's column step reads it).
template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
inline float filterAndAggregateGroupChannel(const StageRun<Stage>& run, int k, int referenceRow, int n) {
  const StageBuffers& b = *run.buffers;
  const FilteredGroup group{b.groupCoefficients, Stage::kBlockOffsets ? b.blockOffsets : nullptr, b.weightedWindow};
  const float filtered = Stage::template filterGroupChannel<kBlockSize, kStack, kBlock>(run, k, n, group);
  int rows[64];
  int columns[64];
  groupMemberImagePositions(run, referenceRow, n, rows, columns);
  accumulateGroupChannel<kBlockSize, Stage::kBlockOffsets>(*run.geometry, run.planes, run.output, b.weightPlanes, k,
                                                           n, rows, columns, group,
                                                           run.inputs->kernels.accumulateBlocks, 0,
                                                           run.geometry->cols);
  return filtered;
}

// Reference positions of a row matched in one pass, where the stage's
// column step is fixed and every position gets a full search: each vector
// of candidates loaded then serves all of them.
inline constexpr int kPositionsMatchedTogether = 3;
static_assert(kPositionsMatchedTogether <= kMaxRowSearchReferences);

// Matching and the group pipeline of the reference positions of row i from
// `state` on, up to block column endColumn - 1 (a segment starts on a
// position with a full search). Without a record each group is aggregated
// at once; with one, the filtered groups are stored in it, and the scan
// stops early when it is full, leaving in `state` where to go on. The
// state's column step is the stage's adaptive step (refStep without one).
template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
inline void scanReferenceRow(const StageRun<Stage>& run, const MatchSources& sources, int i, RowScanState& state,
                             RowRecord* record, int endColumn) {
  const StageGeometry& g = *run.geometry;
  const StageInputs& in = *run.inputs;
  const StageBuffers& b = *run.buffers;
  const int blockCols = g.blockCols;
  const int maxGroupSize = g.maxGroupSize;
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(g.blockSize) * g.blockSize;
  std::int32_t* ints = record != nullptr ? record->ints : nullptr;
  float* values = record != nullptr ? record->values : nullptr;
  int columnStep = state.columnStep;
  int columnCounter = state.columnCounter;
  int previousGroupSize = state.previousGroupSize;

  // Matches position (i, j) into the match list and returns its group size.
  auto match = [&](int j) {
    const int refIndex = run.ring.refSlot * blockCols + j;
    for (int t = 0; t < maxGroupSize; ++t) b.matchDistances[t] = in.matchThreshold;
    if (j % g.fullSearchPeriod == 0) {
      fullWindowSearch<Stage, kBlockSize>(g, sources, run.ring, i, j, b.matchDistances, b.matchIndices);
    } else {
      predictiveSearch<Stage, kBlockSize>(g, sources, run.ring, j, previousGroupSize, columnStep, b.matchDistances,
                                          b.matchIndices, b.candidateList, b.visitedFlags);
    }
    const int n = chooseGroupSize(maxGroupSize, in.matchThreshold, refIndex, b.matchDistances, b.matchIndices, nullptr);
    previousGroupSize = n;
    return n;
  };
  // The group pipeline of the group of n whose members `at` names, every
  // channel; the stage's column step follows it.
  auto filterGroup = [&](const StageRun<Stage>& at, int n) {
    if (record != nullptr) {
      ints[0] = n;
      groupMemberImagePositions(at, i, n, ints + 1, ints + 1 + n);
      ints += 1 + 2 * n;
      ++record->positions;
    }
    // A record receives, per channel, the weighted window, the n offsets and
    // the n filtered blocks.
    auto recordedGroup = [&] {
      const FilteredGroup group = recordedGroupAt(values, count, n, true);
      values += recordChannelFloats(count, n);
      return group;
    };
    for (int k = 0; k < g.channels; ++k) {
      const float filtered = record != nullptr
                                 ? Stage::template filterGroupChannel<kBlockSize, kStack, kBlock>(at, k, n,
                                                                                                  recordedGroup())
                                 : filterAndAggregateGroupChannel<Stage, kBlockSize, kStack, kBlock>(at, k, i, n);
      if constexpr (Stage::kAdaptiveColumnStep) columnStep = Stage::columnStepAfter(at, filtered);
    }
  };

  // Where the column step is fixed and every position gets a full search,
  // positions kPositionsMatchedTogether at a time are matched in one pass
  // over their windows into lists of their own, then filtered in turn, each
  // group's run reading its members from its own list; otherwise one at a
  // time, on the match list itself.
  const int together = !Stage::kAdaptiveColumnStep && sources.fullSearchRowInVectors != nullptr &&
                               sources.candidateColumns != nullptr && g.fullSearchPeriod == 1 &&
                               maxGroupSize <= kLargestGroupSize
                           ? kPositionsMatchedTogether
                           : 1;
  std::int32_t listIndices[kPositionsMatchedTogether][kLargestGroupSize];
  float listDistances[kPositionsMatchedTogether][kLargestGroupSize];
  StageBuffers listBuffers[kPositionsMatchedTogether];
  StageRun<Stage> listRuns[kPositionsMatchedTogether];
  for (int a = 0; together > 1 && a < together; ++a) {
    listBuffers[a] = b;
    listBuffers[a].matchIndices = listIndices[a];
    listRuns[a] = run;
    listRuns[a].buffers = &listBuffers[a];
  }
  const std::size_t listBytes = static_cast<std::size_t>(maxGroupSize) * sizeof(std::int32_t);
  int foundColumns[kPositionsMatchedTogether];
  int found = 0;
  auto matchAndFilterFound = [&] {
    if (found == 0) return;
    if (together == 1) {
      filterGroup(run, match(foundColumns[0]));
      found = 0;
      return;
    }
    int sizes[kPositionsMatchedTogether];
    if (found > 1 && rowSearchFits(g.searchHalfWidth, foundColumns[0], foundColumns[found - 1])) {
      // Each list after the first starts from the one before as matching
      // leaves it, which the pass cannot know yet: its slots start as
      // markers (-1 - slot, never a band index), replaced by that list's
      // entries wherever the pass moved them.
      RowSearch search;
      search.references = found;
      std::memcpy(listIndices[0], b.matchIndices, listBytes);
      for (int a = 0; a < found; ++a) {
        for (int t = 0; t < maxGroupSize; ++t) {
          if (a > 0) listIndices[a][t] = -1 - t;
          listDistances[a][t] = in.matchThreshold;
        }
        search.columns[a] = foundColumns[a];
        search.distances[a] = listDistances[a];
        search.indices[a] = listIndices[a];
      }
      sources.fullSearchRowInVectors(g, sources, run.ring, i, search);
      for (int a = 0; a < found; ++a) {
        sizes[a] = chooseGroupSize(maxGroupSize, in.matchThreshold, run.ring.refSlot * blockCols + foundColumns[a],
                                   listDistances[a], listIndices[a], nullptr);
        for (int t = 0; a > 0 && t < maxGroupSize; ++t) {
          if (listIndices[a][t] < 0) listIndices[a][t] = listIndices[a - 1][-1 - listIndices[a][t]];
        }
      }
      // The list goes on as the last position left it.
      std::memcpy(b.matchIndices, listIndices[found - 1], listBytes);
      std::memcpy(b.matchDistances, listDistances[found - 1], static_cast<std::size_t>(maxGroupSize) * sizeof(float));
      previousGroupSize = sizes[found - 1];
    } else {
      for (int a = 0; a < found; ++a) {
        sizes[a] = match(foundColumns[a]);
        std::memcpy(listIndices[a], b.matchIndices, listBytes);
      }
    }
    for (int a = 0; a < found; ++a) filterGroup(listRuns[a], sizes[a]);
    found = 0;
  };

  int j = state.column;
  for (; j < endColumn; ++j) {
    ++columnCounter;
    if (columnCounter < columnStep && j != blockCols - 1) continue;
    if (record != nullptr && record->positions + found == record->capacity) {
      --columnCounter;  // the next call looks at column j again
      break;
    }
    columnCounter = 0;
    foundColumns[found++] = j;
    if (found == together) matchAndFilterFound();
  }
  matchAndFilterFound();
  state = RowScanState{j, columnCounter, previousGroupSize, columnStep};
}

// Aggregates the groups stored in a record, in the order they were formed,
// into the image columns firstColumn ... endColumn - 1 only. Every pixel
// receives its sums in scan order, so column stripes of one record can be
// aggregated at the same time.
template <bool kWithOffset, int kBlockSize>
inline void aggregateRowRecord(const StageGeometry& g, const PlaneRows& planes, const RowRecord& record,
                               float* output, float* const* weightPlanes, int firstColumn, int endColumn,
                               AccumulationKernel kernel) {
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(g.blockSize) * g.blockSize;
  const std::int32_t* ints = record.ints;
  float* values = record.values;
  for (int position = 0; position < record.positions; ++position) {
    const int n = ints[0];
    const int* rows = ints + 1;
    const int* columns = ints + 1 + n;
    ints += 1 + 2 * n;
    for (int k = 0; k < g.channels; ++k) {
      // Per channel: the weighted window, the n offsets, the n blocks.
      const FilteredGroup group = recordedGroupAt(values, count, n, false);
      values += recordChannelFloats(count, n);
      accumulateGroupChannel<kBlockSize, kWithOffset>(g, planes, output, weightPlanes, k, n, rows, columns, group,
                                                      kernel, firstColumn, endColumn);
    }
  }
}

// The rows of a streamed run's estimate: the window its planes hold, and
// the rows handed out so far.
struct StreamedPlanes {
  const StageStream* stream = nullptr;
  PlaneRows planes;
  int handedOut = 0;
};

// The next reference row after reference row i (the last block row is
// always one), or -1 after the last.
inline int nextReferenceRow(const StageGeometry& g, int i) {
  if (i >= g.blockRows - 1) return -1;
  return std::min(i + std::max(1, g.refStep), g.blockRows - 1);
}

// Pixel rows below this are final once reference row i is aggregated: the
// next reference row's members start h block rows above it.
inline int finalRowsAfter(const StageGeometry& g, int i) {
  const int next = nextReferenceRow(g, i);
  return next < 0 ? g.rows : std::max(0, next - g.searchHalfWidth);
}

// Divides the final rows handedOut ... endRow - 1 in the window and hands
// them out.
inline void handOutRows(const StageGeometry& g, StreamedPlanes& s, float* output, float* const* weightPlanes,
                        int endRow) {
  if (endRow <= s.handedOut) return;
  const int row = s.handedOut - s.planes.firstRow;
  const int count = endRow - s.handedOut;
  finalizeRows(output, weightPlanes, s.planes.rows, g.cols, g.channels, row, count);
  const EstimateRows rows{output + row, s.planes.rows, s.planes.rows * g.cols, s.handedOut, count};
  s.stream->rowsFinal(s.stream->context, rows);
  s.handedOut = endRow;
}

// Slides the window down to the first row not handed out.
inline void slideWindow(const StageGeometry& g, StreamedPlanes& s, float* output, float* const* weightPlanes) {
  shiftPlaneRows(output, weightPlanes, s.planes.rows, g.cols, g.channels, s.handedOut - s.planes.firstRow);
  s.planes.firstRow = s.handedOut;
}

// Pixel rows the groups of reference row i reach: up to this one, exclusive.
inline int rowsReachedBy(const StageGeometry& g, int i) {
  return std::min(g.rows, std::min(i + g.searchHalfWidth, g.blockRows - 1) + g.blockSize);
}

// The scan of one stage over the whole image on the calling thread: ring
// band upkeep, reference rows and columns, matching on channel 0, the
// stage's group pipeline per channel, and the final division. `output`
// receives the estimate; with a stream, `output` and the weight planes are
// its window and the rows go to the stream as they become final.
template <StagePolicy Stage, int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runStageSequential(const StageGeometry& g, const StageInputs& in, const typename Stage::Inputs& stageInputs,
                        const StageBuffers& b, float* output, WeightPrecision weightPrecision,
                        ProgressReport progress, const StageStream* stream = nullptr) {
  const PlaneRows planes = accumulatorRows(g, in, stream != nullptr ? stream->windowRows : 0);
  StageRun<Stage> run{&g, &in, &stageInputs, &b, output, weightPrecision, RingState{}, nullptr, planes};
  const int h = g.searchHalfWidth;
  const int ringRows = g.ringRows;
  const int blockRows = g.blockRows;
  const int refStep = g.refStep;
  StreamedPlanes streamed{stream, planes, 0};
  const std::size_t planeValues = accumulatorPlaneValues(g, planes);
  auto fill = [&](int r, int slot) {
    if (stream != nullptr) stream->needRows(stream->context, r + g.blockSize);
    fillBandRows<Stage, kBlockSize, kBlock>(run, r, slot);
  };

  if (g.fullSearchPeriod > 1) {
    std::memset(b.visitedFlags, 0, static_cast<std::size_t>(ringRows) * static_cast<std::size_t>(g.blockCols));
  }
  clearAccumulators(output, b.weightPlanes, planeValues, g.channels);

  for (int r = 0; r < h; ++r) fill(r, r);
  run.ring.writeSlot = h;
  run.ring.oldestSlot = h;
  run.ring.refSlot = 0;
  const MatchSources sources = matchSourcesOf<Stage>(b, nullptr, in.kernels);

  // A stage with an adaptive column step may widen it after a group; the
  // step carries over into the next reference row, where it only sets the
  // starting counter (column 0 is always processed).
  int columnStep = refStep;
  int referenceRowCounter = refStep - 1;
  for (int i = 0; i < blockRows; ++i) {
    if (i < blockRows - h) {
      fill(i + h, run.ring.writeSlot);
      run.ring.writeSlot = (run.ring.writeSlot + 1) % ringRows;
      run.ring.oldestSlot = run.ring.writeSlot;
    } else {
      run.ring.oldestSlot = (run.ring.oldestSlot + 1) % ringRows;
    }

    ++referenceRowCounter;
    if (referenceRowCounter >= refStep || i == blockRows - 1) {
      referenceRowCounter = 0;
      if (stream != nullptr && rowsReachedBy(g, i) > streamed.planes.firstRow + streamed.planes.rows) {
        slideWindow(g, streamed, output, b.weightPlanes);
        run.planes = streamed.planes;
      }
      RowScanState state = rowScanFrom(0, columnStep);
      scanReferenceRow<Stage, kBlockSize, kStack, kBlock>(run, sources, i, state, nullptr, g.blockCols);
      columnStep = state.columnStep;
      if (stream != nullptr) handOutRows(g, streamed, output, b.weightPlanes, finalRowsAfter(g, i));
    }
    run.ring.refSlot = (run.ring.refSlot + 1) % ringRows;
    if (progress.callback != nullptr) progress.callback(progress.context, i + 1, blockRows);
    if (cancelRequested(progress)) throw StageCancelled();
  }

  if (stream == nullptr) finalizeEstimate(output, b.weightPlanes, planeValues, g.channels);
}

}  // namespace quorvel
