#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cache_line.h"

namespace quorvel {

// The full search's copy of channel 0's candidate spectra, coefficient-major
// in tiles of kCandidateTileColumns consecutive block columns: a stored row
// holds N1^2 * candidateColumnStride(P) floats, and in it coefficient q of
// column c is at candidateColumnOffset(N1^2, c) + q * kCandidateTileColumns.
// A tile's coefficients lie together, so the search reads a window row as a
// few runs of memory rather than N1^2 lines a band's width apart (which the
// hardware's prefetchers cannot follow on wide images). The columns past P
// are zero, so a vector of lanes that starts below P at a multiple of its
// width stays inside its tile.

// Widest vector the search loads from the copy, in floats (AVX-512);
// narrower machines use their own width.
inline constexpr int kMaxCandidateVectorLanes = 16;
inline constexpr int kCandidateTileColumns = kMaxCandidateVectorLanes;
inline constexpr int kCandidateColumnPadding = kMaxCandidateVectorLanes - 1;

// Columns of a stored row: P and the padding, in whole tiles.
inline std::ptrdiff_t candidateColumnStride(int blockCols) {
  const int padded = blockCols + kCandidateColumnPadding;
  return (padded + kCandidateTileColumns - 1) / kCandidateTileColumns * kCandidateTileColumns;
}

// Where coefficient 0 of column `column` lies in its stored row.
inline std::ptrdiff_t candidateColumnOffset(std::ptrdiff_t count, int column) {
  return column / kCandidateTileColumns * count * kCandidateTileColumns + column % kCandidateTileColumns;
}

// Column `column` of a stored row: coefficient q from values[q * valueStride].
inline void storeCandidateColumn(float* row, std::ptrdiff_t count, int column, const float* values,
                                 std::ptrdiff_t valueStride) {
  float* at = row + candidateColumnOffset(count, column);
  for (std::ptrdiff_t q = 0; q < count; ++q) at[q * kCandidateTileColumns] = values[q * valueStride];
}

// Floats to allocate for a copy of `storedRows` rows: with room to start
// it on a cache line (candidateCopyStart), where no load of a vector of up
// to 16 lanes from a tile straddles two lines.
inline std::size_t candidateCopyFloats(int storedRows, std::ptrdiff_t count, int blockCols) {
  return static_cast<std::size_t>(storedRows) * static_cast<std::size_t>(count) *
             static_cast<std::size_t>(candidateColumnStride(blockCols)) +
         kCandidateTileColumns;
}

// Where the copy starts in a buffer of candidateCopyFloats floats: a tile
// row is one cache line.
static_assert(kCandidateTileColumns * sizeof(float) == kCacheLineBytes);
inline float* candidateCopyStart(float* buffer) { return cacheLineStart(buffer); }

}  // namespace quorvel
