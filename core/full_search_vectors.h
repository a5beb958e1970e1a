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

// Two reference positions of one block row, columnA < columnB, searched in
// one pass, each into its own list; the union of their windows must fit
// kMaxPairRowVectors vectors of eight lanes (pairSearchFits).
struct PairSearch {
  int columnA = 0;
  int columnB = 0;
  float* distancesA = nullptr;
  std::int32_t* indicesA = nullptr;
  float* distancesB = nullptr;
  std::int32_t* indicesB = nullptr;
};
inline constexpr int kMaxPairRowVectors = 16;

inline bool pairSearchFits(int searchHalfWidth, int columnA, int columnB) {
  return columnB - columnA + 2 * searchHalfWidth + 8 <= 8 * kMaxPairRowVectors;
}

using FullSearchPairKernel = void (*)(const StageGeometry& g, const MatchSources& sources, const RingState& ring,
                                      int i, const PairSearch& pair);

// The pair search for distances without the block means.
FullSearchPairKernel fullSearchPairInVectors(int fixedBlockSize);

}  // namespace quorvel
