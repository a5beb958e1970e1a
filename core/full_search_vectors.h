#pragma once

#include <cstdint>

#include "core/stage_setup.h"

namespace quorvel {

struct MatchSources;
struct RingState;

// The full window search of one reference position (block_matching.h) with
// the candidates of each ring row in the lanes of the machine's widest
// vectors, read from the coefficient-major copy (sources.candidateColumns
// must be set). The list ends exactly as with one candidate at a time.
void fullWindowSearchVectorsThr(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                                int j, float* distances, std::int32_t* indices);
void fullWindowSearchVectorsThr8(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                                 int j, float* distances, std::int32_t* indices);
void fullWindowSearchVectorsWiener(const StageGeometry& g, const MatchSources& sources, const RingState& ring,
                                   int i, int j, float* distances, std::int32_t* indices);
void fullWindowSearchVectorsWiener8(const StageGeometry& g, const MatchSources& sources, const RingState& ring,
                                    int i, int j, float* distances, std::int32_t* indices);

// The entry point of a stage and block size (8 or any size at run time).
template <StageKind kStage, int kBlockSize>
inline void fullWindowSearchVectors(const StageGeometry& g, const MatchSources& sources, const RingState& ring,
                                    int i, int j, float* distances, std::int32_t* indices) {
  if constexpr (kStage == StageKind::HardThreshold) {
    if constexpr (kBlockSize == 8) {
      fullWindowSearchVectorsThr8(g, sources, ring, i, j, distances, indices);
    } else {
      fullWindowSearchVectorsThr(g, sources, ring, i, j, distances, indices);
    }
  } else if constexpr (kBlockSize == 8) {
    fullWindowSearchVectorsWiener8(g, sources, ring, i, j, distances, indices);
  } else {
    fullWindowSearchVectorsWiener(g, sources, ring, i, j, distances, indices);
  }
}

}  // namespace quorvel
