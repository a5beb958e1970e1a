#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cache_line.h"

namespace quorvel {

// Filtered groups of a run of reference positions of one row, kept until
// they can be aggregated in scan order (threaded runs). Per reference
// position: `ints` receives n, then the n members' image rows, then their
// columns; `values` receives for every channel the weighted window (N1^2),
// the n block offsets (in recordOffsetFloats(n) values) and the n filtered
// blocks. It holds at most `capacity` positions. With 8x8 blocks and
// `values` on a cache line, every channel's blocks start on one, so that
// they can be stored past the cache.
struct RowRecord {
  std::int32_t* ints = nullptr;
  float* values = nullptr;
  int referenceRow = 0;
  int positions = 0;
  int capacity = 0;
};

// The values a record keeps for the n block offsets: n rounded up to a
// whole cache line of floats.
constexpr int recordOffsetFloats(int n) { return static_cast<int>(wholeCacheLines(static_cast<std::size_t>(n))); }

// The values a record keeps per channel of a group of n blocks of `count`
// values: the weighted window, the offsets and the blocks.
constexpr std::size_t recordChannelFloats(std::size_t count, int n) {
  return count + static_cast<std::size_t>(recordOffsetFloats(n)) + static_cast<std::size_t>(n) * count;
}

// Where the scan of a reference row stands: the next block column to look
// at, the column counter, the previous group's size and the column step.
struct RowScanState {
  int column = 0;
  int columnCounter = 0;
  int previousGroupSize = 0;
  int columnStep = 0;
};

// The scan from block column `firstColumn`, a position the whole row's scan
// processes, with the column step `columnStep`.
inline RowScanState rowScanFrom(int firstColumn, int columnStep) {
  return RowScanState{firstColumn, columnStep - 1, 0, columnStep};
}

}  // namespace quorvel
