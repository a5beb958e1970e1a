#pragma once

#include <cstdint>


namespace quorvel {

struct MatchSources;
struct RingState;
struct StageGeometry;

// The full window search of one reference position (block_matching.h) with
// the candidates of each ring row in the lanes of the machine's widest
// vectors, read from the coefficient-major copy (sources.candidateColumns
// must be set). The list ends exactly as with one candidate at a time.
using FullSearchKernel = void (*)(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                                  int j, float* distances, std::int32_t* indices);

// The kernel for the machine, chosen once per run: with or without the
// block means in the distance, for blocks of 8 or of any size.
FullSearchKernel fullSearchInVectors(bool meansInDistance, int fixedBlockSize);

// Two or three reference positions of one block row, in increasing column
// order, searched in one pass, each into its own list; the union of their
// windows must fit kMaxRowSearchVectors vectors of eight lanes
// (rowSearchFits).
inline constexpr int kMaxRowSearchReferences = 3;
struct RowSearch {
  int references = 0;
  int columns[kMaxRowSearchReferences] = {};
  float* distances[kMaxRowSearchReferences] = {};
  std::int32_t* indices[kMaxRowSearchReferences] = {};
};
inline constexpr int kMaxRowSearchVectors = 16;

inline bool rowSearchFits(int searchHalfWidth, int firstColumn, int lastColumn) {
  return lastColumn - firstColumn + 2 * searchHalfWidth + 8 <= 8 * kMaxRowSearchVectors;
}

using FullSearchRowKernel = void (*)(const StageGeometry& g, const MatchSources& sources, const RingState& ring,
                                     int i, const RowSearch& search);

// The row search for distances without the block means.
FullSearchRowKernel fullSearchRowInVectors(int fixedBlockSize);

}  // namespace quorvel
