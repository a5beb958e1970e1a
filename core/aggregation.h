#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/aggregation_kernel.h"
#include "core/block_size.h"

namespace quorvel {

// Image row of a block held in the band: its ring slot relative to the
// reference row's slot, brought into -h ... h.
inline int memberImageRow(int bandIndex, int blockCols, int refSlot, int referenceRow, int searchHalfWidth,
                          int ringRows, int* column) {
  const int slot = bandIndex / blockCols;
  *column = bandIndex - blockCols * slot;
  int offset = slot - refSlot;
  if (offset > searchHalfWidth) {
    offset -= ringRows;
  } else if (-offset > searchHalfWidth) {
    offset += ringRows;
  }
  return referenceRow + offset;
}

// weightedWindow[i] = single(g * window[i]), the product in double. The
// generic variants pass g rounded to single, the others 1/sum unrounded.
template <int kBlockSize>
inline void prepareWeightedWindow(double groupWeight, const double* aggregationWindow, int runtimeBlockSize,
                                  float* weightedWindow) {
  const int count = blockSizeOf<kBlockSize>(runtimeBlockSize) * blockSizeOf<kBlockSize>(runtimeBlockSize);
  for (int i = 0; i < count; ++i) weightedWindow[i] = static_cast<float>(groupWeight * aggregationWindow[i]);
}

// Adds the block columns q = firstColumn ... endColumn - 1 of one filtered
// block (row-major, pixel (p, q) at p*N1 + q), plus its offset when the stage
// has one, clipped to [0, 1] (a NaN stays NaN). Column stripes of the image
// can so be accumulated apart, with the same arithmetic for every pixel.
template <int kBlockSize, bool kWithOffset>
inline void accumulateBlockColumns(float* numeratorPlane, float* weightPlane, std::ptrdiff_t rows, int row0, int col0,
                                   const float* block, float blockOffset, const float* weightedWindow,
                                   int runtimeBlockSize, int firstColumn, int endColumn) {
  const int n1 = blockSizeOf<kBlockSize>(runtimeBlockSize);
  for (int p = 0; p < n1; ++p) {
    float* numerator = numeratorPlane + (row0 + p) + rows * col0;
    float* weight = weightPlane + (row0 + p) + rows * col0;
    for (int q = firstColumn; q < endColumn; ++q) {
      const int i = p * n1 + q;
      float v = block[i];
      if constexpr (kWithOffset) v = v + blockOffset;
      if (v > 1.0f) {
        v = 1.0f;
      } else if (v < 0.0f) {
        v = 0.0f;
      }
      numerator[rows * q] += v * weightedWindow[i];
      weight[rows * q] += weightedWindow[i];
    }
  }
}

// Adds one whole filtered block at block position (row0, col0).
template <int kBlockSize, bool kWithOffset>
inline void accumulateBlock(float* numeratorPlane, float* weightPlane, std::ptrdiff_t rows, int row0, int col0,
                            const float* block, float blockOffset, const float* weightedWindow,
                            int runtimeBlockSize) {
  accumulateBlockColumns<kBlockSize, kWithOffset>(numeratorPlane, weightPlane, rows, row0, col0, block, blockOffset,
                                                  weightedWindow, runtimeBlockSize, 0,
                                                  blockSizeOf<kBlockSize>(runtimeBlockSize));
}

// The scalar reference of the aggregation kernel (aggregation_kernel.h):
// the blocks in order, only their pixels in the target's columns.
template <int kBlockSize, bool kWithOffset>
inline void accumulateBlocksReference(const AccumulationTarget& t, const PlacedBlocks& g) {
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(n1) * n1;
  for (int s = 0; s < g.n; ++s) {
    const int col0 = g.blockColumns[s];
    if (col0 + n1 <= t.firstColumn || col0 >= t.endColumn) continue;
    const int first = std::max(0, t.firstColumn - col0);
    const int end = std::min(n1, t.endColumn - col0);
    const float offset = kWithOffset ? g.offsets[s] : 0.0f;
    const int row0 = g.blockRows[s] - t.firstRow;
    if (first == 0 && end == n1) {
      accumulateBlock<kBlockSize, kWithOffset>(t.numeratorPlane, t.weightPlane, t.rows, row0, col0,
                                               g.blocks + s * count, offset, g.weightedWindow, g.blockSize);
    } else {
      accumulateBlockColumns<kBlockSize, kWithOffset>(t.numeratorPlane, t.weightPlane, t.rows, row0, col0,
                                                      g.blocks + s * count, offset, g.weightedWindow, g.blockSize,
                                                      first, end);
    }
  }
}

// The rows the numerator and weight planes hold: the whole image
// (rows 0), or `rows` image rows from firstRow on (a streamed run's window).
struct PlaneRows {
  std::ptrdiff_t rows = 0;
  int firstRow = 0;
};

// Values first ... end - 1 of every channel's planes (all of them by
// default; a column stripe's are consecutive).
inline void clearAccumulators(float* numeratorPlanes, float* const* weightPlanes, std::size_t planeSize,
                              int channels, std::size_t first = 0, std::size_t end = SIZE_MAX) {
  end = std::min(end, planeSize);
  for (int k = 0; k < channels; ++k) {
    float* numerator = numeratorPlanes + planeSize * static_cast<std::size_t>(k);
    for (std::size_t t = first; t < end; ++t) {
      numerator[t] = 0.0f;
      weightPlanes[k][t] = 0.0f;
    }
  }
}

// Numerator over weight, in place, with no test of the divisor: a pixel no
// block covered ends as 0/0.
inline void finalizeEstimate(float* numeratorPlanes, const float* const* weightPlanes, std::size_t planeSize,
                             int channels, std::size_t first = 0, std::size_t end = SIZE_MAX) {
  end = std::min(end, planeSize);
  for (int k = 0; k < channels; ++k) {
    float* numerator = numeratorPlanes + planeSize * static_cast<std::size_t>(k);
    for (std::size_t t = first; t < end; ++t) numerator[t] = numerator[t] / weightPlanes[k][t];
  }
}

// Numerator over weight for `count` rows from storage row `row` of every
// channel (planes of `rows` rows and `cols` columns), in place.
inline void finalizeRows(float* numeratorPlanes, const float* const* weightPlanes, std::ptrdiff_t rows, int cols,
                         int channels, int row, int count) {
  const std::ptrdiff_t plane = rows * cols;
  for (int k = 0; k < channels; ++k) {
    float* numerator = numeratorPlanes + plane * k;
    const float* weight = weightPlanes[k];
    for (int c = 0; c < cols; ++c) {
      const std::ptrdiff_t at = row + rows * c;
      for (int t = 0; t < count; ++t) numerator[at + t] = numerator[at + t] / weight[at + t];
    }
  }
}

// Moves the rows of every channel's planes up by `shift` rows (the first
// `shift` rows are dropped) and clears the rows freed at the bottom.
inline void shiftPlaneRows(float* numeratorPlanes, float* const* weightPlanes, std::ptrdiff_t rows, int cols,
                           int channels, int shift) {
  const std::ptrdiff_t plane = rows * cols;
  const std::ptrdiff_t kept = rows - shift;
  for (int k = 0; k < channels; ++k) {
    for (float* values : {numeratorPlanes + plane * k, weightPlanes[k]}) {
      for (int c = 0; c < cols; ++c) {
        float* column = values + rows * c;
        std::copy(column + shift, column + rows, column);
        std::fill(column + kept, column + rows, 0.0f);
      }
    }
  }
}

}  // namespace quorvel
