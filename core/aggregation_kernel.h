#pragma once

#include <cstddef>

namespace quorvel {

// Block sizes up to this aggregate in vectors; larger ones keep the scalar code.
inline constexpr int kMaxVectorAggregationBlockSize = 32;

// accumulateBlockColumns (aggregation.h) for the n blocks of one group
// channel in order, in the machine's widest vectors: block s (row-major, at
// blocks + s*N1^2) at image position (blockRows[s], blockColumns[s]), offset
// offsets[s] when `offsets` is not null, only its pixels in the image columns
// firstColumn ... endColumn - 1. Lanes run down the pixels of a block column,
// so every pixel receives the scalar code's sums in the same order.
void accumulateBlocksInVectors(float* numeratorPlane, float* weightPlane, std::ptrdiff_t rows, int n,
                               const int* blockRows, const int* blockColumns, const float* blocks,
                               const float* offsets, const float* weightedWindow, int blockSize, int firstColumn,
                               int endColumn);

// The same kernel for this machine's best target, looked up once.
using AccumulationKernel = void (*)(float* numeratorPlane, float* weightPlane, std::ptrdiff_t rows, int n,
                                    const int* blockRows, const int* blockColumns, const float* blocks,
                                    const float* offsets, const float* weightedWindow, int blockSize,
                                    int firstColumn, int endColumn);
AccumulationKernel chosenAccumulation();

}  // namespace quorvel
