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

}  // namespace quorvel
