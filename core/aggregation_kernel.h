#pragma once

#include <cstddef>

namespace quorvel {

// Block sizes up to this aggregate in vectors; larger ones keep the scalar code.
inline constexpr int kMaxVectorAggregationBlockSize = 32;

// The n filtered blocks of one group channel and where they go: block s
// (row-major, at blocks + s*N1^2) at image position (blockRows[s],
// blockColumns[s]), offset offsets[s] when `offsets` is not null.
struct PlacedBlocks {
  int n = 0;
  const int* blockRows = nullptr;
  const int* blockColumns = nullptr;
  const float* blocks = nullptr;
  const float* offsets = nullptr;
  const float* weightedWindow = nullptr;  // N1^2
  int blockSize = 0;
};

// The planes the blocks are added to (`rows` rows each, image rows
// firstRow ... firstRow + rows - 1) and the image columns firstColumn ...
// endColumn - 1 that receive them.
struct AccumulationTarget {
  float* numeratorPlane = nullptr;
  float* weightPlane = nullptr;
  std::ptrdiff_t rows = 0;
  int firstColumn = 0;
  int endColumn = 0;
  int firstRow = 0;
};

// accumulateBlockColumns (aggregation.h) for the blocks in order, in the
// machine's widest vectors, only their pixels in the target's columns. Lanes
// run down the pixels of a block column, so every pixel receives the scalar
// code's sums in the same order.
void accumulateBlocksInVectors(const AccumulationTarget& target, const PlacedBlocks& group);

// The same kernel for this machine's best target, looked up once.
using AccumulationKernel = void (*)(const AccumulationTarget& target, const PlacedBlocks& group);
AccumulationKernel chosenAccumulation();

}  // namespace quorvel
