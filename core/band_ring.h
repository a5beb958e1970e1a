#pragma once

#include <algorithm>
#include <cstddef>

#include "core/stage_setup.h"

namespace quorvel {

// The ring the block spectra live in: R = 2h + 1 block rows of the bands,
// block row b in ring row b mod R while the scan passes it. Band index
// s * P + c names block column c of ring row s.

// Storage position of a block in bands laid out by `slotRows` (see
// MatchSources): the band index itself when the bands are the ring.
inline std::ptrdiff_t bandPosition(const int* slotRows, int blockCols, int bandIndex) {
  if (slotRows == nullptr) return bandIndex;
  const int slot = bandIndex / blockCols;
  return static_cast<std::ptrdiff_t>(slotRows[slot]) * blockCols + (bandIndex - slot * blockCols);
}

// Ring bookkeeping of the current scan row.
struct RingState {
  int writeSlot = 0;
  int oldestSlot = 0;
  int refSlot = 0;
};

// The ring row `offset` rows from the reference's, wrapped around the ring.
inline int ringRowAtOffset(const StageGeometry& g, const RingState& ring, int offset) {
  const int ringRow = ring.refSlot + offset;
  if (ringRow < 0) return ringRow + g.ringRows;
  if (ringRow > 2 * g.searchHalfWidth) return ringRow - g.ringRows;
  return ringRow;
}

// Threaded runs keep more block rows than the ring (stored rows) and see
// each reference row through a table from ring rows to stored rows.

// Ring state of the sequential scan at row i, after the band upkeep.
inline RingState ringStateAtRow(const StageGeometry& g, int i) {
  const int h = g.searchHalfWidth;
  const int r = g.ringRows;
  RingState ring;
  ring.refSlot = i % r;
  ring.oldestSlot = (i + h + 1) % r;
  ring.writeSlot = (std::min(i + h, g.blockRows - 1) + 1) % r;
  return ring;
}

// Newest block row in the band while row i is scanned.
inline int newestBandRow(const StageGeometry& g, int i) { return std::min(i + g.searchHalfWidth, g.blockRows - 1); }

// Oldest block row that can still be in the band while row i is scanned.
inline int oldestBandRow(const StageGeometry& g, int i) { return std::max(0, newestBandRow(g, i) - g.ringRows + 1); }

// slotRows[s] = stored row of ring row s while row i is scanned: the newest
// block row r <= newestBandRow with r mod R = s (the sequential band keeps
// exactly that row there). Ring rows no block row reached yet point at
// stored row 0; nothing reads them.
inline void slotRowsAtRow(const StageGeometry& g, int i, int storedRows, int* slotRows) {
  const int newest = newestBandRow(g, i);
  const int r = g.ringRows;
  for (int s = 0; s < r; ++s) {
    const int row = newest - ((newest - s) % r + r) % r;
    slotRows[s] = row >= 0 ? row % storedRows : 0;
  }
}

}  // namespace quorvel
