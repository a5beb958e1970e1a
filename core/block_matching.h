#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/block_size.h"
#include "core/stage_setup.h"

namespace quorvel {

// What one reference position is matched against, on channel 0.
struct MatchSources {
  const float* referenceBand = nullptr;  // spectra the reference comes from
  const float* candidateBand = nullptr;  // spectra the candidates come from
  const float* meansBand = nullptr;      // first stage: block means, else null
  // Where the blocks of each ring row are stored: ring row s is row
  // slotRows[s] of the bands. Null when the bands are the ring itself.
  const int* slotRows = nullptr;
};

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

// Squared distance in single precision, coefficient by coefficient in
// order. The partial sum is compared with `worst` (the list's slot 0) at
// checkpoints; every term is non-negative, so dropping a candidate early
// never changes which candidates are kept. Returns true and the distance
// when the candidate beats `worst`.
template <StageKind kStage, int kBlockSize>
inline bool distanceBelow(const float* a, const float* b, float start, float worst, int runtimeBlockSize,
                          float* distance) {
  const int n1 = blockSizeOf<kBlockSize>(runtimeBlockSize);
  const int count = n1 * n1;
  const int quarter = count / 4;
  const int half = count / 2;
  float d = start;
  int q = 0;
  auto addTerms = [&](int end) {
    for (; q < end; ++q) {
      const float e = a[q] - b[q];
      d = d + e * e;
    }
  };
  if constexpr (kStage == StageKind::HardThreshold) {
    if (d > worst) return false;
    addTerms(quarter);
    if (d > worst) return false;
    addTerms(half);
    if (d > worst) return false;
  } else if (n1 >= 4) {
    addTerms(4);
    if (d > worst) return false;
    addTerms(quarter);
    if (d > worst) return false;
    addTerms(half);
    if (d > worst) return false;
  }
  addTerms(count);
  *distance = d;
  return d < worst;
}

// Slot 0 is the worst kept entry, slot L - 2 the best; the new entry bubbles
// up past strictly larger distances only, so at equal distance the earlier
// candidate ranks better. The bound is tested before slot t + 1 is read.
inline void insertMatch(float distance, std::int32_t bandIndex, int maxGroupSize, float* distances,
                        std::int32_t* indices) {
  distances[0] = distance;
  indices[0] = bandIndex;
  for (int t = 0; t < maxGroupSize - 2 && distances[t + 1] > distances[t]; ++t) {
    std::swap(distances[t], distances[t + 1]);
    std::swap(indices[t], indices[t + 1]);
  }
}

// Measures candidate `candidate` (a band index), stored at band position
// `candidateAt`, against the reference stored at `referenceAt`.
template <StageKind kStage, int kBlockSize>
inline void offerCandidateAt(const StageGeometry& g, const MatchSources& sources, std::ptrdiff_t referenceAt,
                             std::ptrdiff_t candidateAt, int candidate, float* distances, std::int32_t* indices) {
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(n1) * n1;
  float start = 0.0f;
  if constexpr (kStage == StageKind::HardThreshold) {
    const float delta = sources.meansBand[referenceAt] - sources.meansBand[candidateAt];
    start = (static_cast<float>(n1 * n1) * delta) * delta;
  }
  float distance;
  if (distanceBelow<kStage, kBlockSize>(sources.referenceBand + referenceAt * count,
                                        sources.candidateBand + candidateAt * count, start, distances[0],
                                        g.blockSize, &distance)) {
    insertMatch(distance, candidate, g.maxGroupSize, distances, indices);
  }
}

template <StageKind kStage, int kBlockSize>
inline void offerCandidate(const StageGeometry& g, const MatchSources& sources, int refIndex, int candidate,
                           float* distances, std::int32_t* indices) {
  offerCandidateAt<kStage, kBlockSize>(g, sources, bandPosition(sources.slotRows, g.blockCols, refIndex),
                                       bandPosition(sources.slotRows, g.blockCols, candidate), candidate, distances,
                                       indices);
}

// Full search of the square window around reference (i, j): row offsets
// increasing (outer), then columns increasing; the reference is skipped.
template <StageKind kStage, int kBlockSize>
inline void fullWindowSearch(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                             int j, float* distances, std::int32_t* indices) {
  const int h = g.searchHalfWidth;
  const int ringRows = g.ringRows;
  const int p = g.blockCols;
  const int refIndex = ring.refSlot * p + j;
  const int firstOffset = std::max(-h, -i);
  const int lastOffset = std::min(h, g.blockRows - 1 - i);
  const int firstColumn = std::max(0, j - h);
  const int lastColumn = std::min(p - 1, j + h);
  const std::ptrdiff_t referenceAt = bandPosition(sources.slotRows, p, refIndex);
  for (int dr = firstOffset; dr <= lastOffset; ++dr) {
    int ringRow = ring.refSlot + dr;
    if (ringRow < 0) {
      ringRow += ringRows;
    } else if (ringRow > 2 * h) {
      ringRow -= ringRows;
    }
    const std::ptrdiff_t rowAt = bandPosition(sources.slotRows, p, ringRow * p);
    for (int c = firstColumn; c <= lastColumn; ++c) {
      const int candidate = ringRow * p + c;
      if (candidate == refIndex) continue;
      offerCandidateAt<kStage, kBlockSize>(g, sources, referenceAt, rowAt + c, candidate, distances, indices);
    }
  }
}

// Predictive search around the previous group's members, each member's
// neighbourhood shifted by the step the reference has just taken. All
// candidates are collected before any is measured, since matching
// overwrites the slots that name the previous group.
template <StageKind kStage, int kBlockSize>
inline void predictiveSearch(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int j,
                             int previousGroupSize, int columnShift, float* distances, std::int32_t* indices,
                             std::int32_t* candidates, std::uint8_t* visited) {
  const int p = g.blockCols;
  const int halfWidth = g.predictiveHalfWidth;
  const int lastSlot = g.maxGroupSize - 1;
  int collected = 0;
  for (int s = 0; s < previousGroupSize; ++s) {
    const int member = indices[lastSlot - s];
    const int memberRow = member / p;
    const int memberColumn = member % p;
    const int firstColumn = std::max(0, memberColumn + columnShift - halfWidth);
    const int lastColumn = std::min(p, memberColumn + columnShift + halfWidth + 1) - 1;
    int firstRow = std::max(0, memberRow - halfWidth);
    int lastRow = std::min(g.ringRows, memberRow + halfWidth + 1) - 1;
    // Ring rows are not wrapped. Keep the window off rows not yet computed
    // and off rows older than the reference row minus h; near the end of the
    // scan both cuts can apply at once.
    const int aheadOfWrite = ring.writeSlot - memberRow;
    if (aheadOfWrite > 0 && aheadOfWrite <= halfWidth) lastRow = ring.writeSlot - 1;
    const int pastOldest = memberRow - ring.oldestSlot;
    if (pastOldest >= 0 && pastOldest < halfWidth) firstRow = ring.oldestSlot;
    for (int c = firstColumn; c <= lastColumn; ++c) {
      for (int row = firstRow; row <= lastRow; ++row) {
        const int position = row * p + c;
        if (visited[position] == 0) {
          visited[position] = 1;
          candidates[collected++] = position;
        }
      }
    }
  }
  const int refIndex = ring.refSlot * p + j;
  const std::ptrdiff_t referenceAt = bandPosition(sources.slotRows, p, refIndex);
  for (int e = 0; e < collected; ++e) {
    const int position = candidates[e];
    visited[position] = 0;
    if (position == refIndex) continue;
    offerCandidateAt<kStage, kBlockSize>(g, sources, referenceAt, bandPosition(sources.slotRows, p, position),
                                         position, distances, indices);
  }
}

// Writes the reference into the last slot and returns the group size: the
// largest power of two not above min(valid count, 64).
inline int chooseGroupSize(int maxGroupSize, float matchThreshold, int refIndex, float* distances,
                           std::int32_t* indices, int* validCount) {
  const int lastSlot = maxGroupSize - 1;
  distances[lastSlot] = 0.0f;
  indices[lastSlot] = refIndex;
  int count = 1;
  for (int t = lastSlot - 1; t >= 0 && distances[t] < matchThreshold; --t) ++count;
  if (validCount != nullptr) *validCount = count;
  int n = 1;
  while (n < 64 && 2 * n <= count) n *= 2;
  return n;
}

}  // namespace quorvel
