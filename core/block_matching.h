#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/band_ring.h"
#include "core/block_size.h"
#include "core/candidate_copy.h"
#include "core/full_search_vectors.h"
#include "core/stage_setup.h"

namespace quorvel {

// What one reference position is matched against, on channel 0.
struct MatchSources {
  const float* referenceBand = nullptr;  // spectra the reference comes from
  const float* candidateBand = nullptr;  // spectra the candidates come from
  const float* meansBand = nullptr;      // block means when they enter the distance, else null
  // Where the blocks of each ring row are stored: ring row s is row
  // slotRows[s] of the bands. Null when the bands are the ring itself.
  const int* slotRows = nullptr;
  // The candidate spectra again, coefficient-major in tiles within each
  // stored row (candidate_copy.h), for the full search's lanes. Null: the full
  // search measures one candidate at a time.
  const float* candidateColumns = nullptr;
  // With the copy: the full search in the machine's widest vectors
  // (fullSearchInVectors, chosen once per run); null keeps the fixed
  // four-lane code below.
  FullSearchKernel fullSearchInVectors = nullptr;
  // With the copy: several positions of a row in one pass (distances
  // without the block means); null searches them one at a time.
  FullSearchRowKernel fullSearchRowInVectors = nullptr;
};

// Without vector kernels, the full search measures up to this many
// consecutive columns of one ring row at once, one lane per candidate:
// kLaneVectors vectors of four lanes (the baseline x86-64 registers), whose
// sums advance side by side.
inline constexpr int kLaneVectors = 2;
inline constexpr int kCandidateLanes = 4 * kLaneVectors;
// Lanes still in the running for which a batch goes on to the next stretch
// together; with fewer, they finish one at a time.
inline constexpr int kLanesGoingOnTogether = 4;

// The fallback's lanes stay inside the copy's padding.
static_assert(kCandidateLanes <= kCandidateColumnPadding + 1);

// The full search's window around reference (i, j), clipped to the band:
// ring-row offsets firstOffset ... lastOffset from the reference's row,
// block columns firstColumn ... lastColumn.
struct FullSearchWindow {
  int firstOffset = 0;
  int lastOffset = 0;
  int firstColumn = 0;
  int lastColumn = 0;
};

inline FullSearchWindow fullSearchWindow(const StageGeometry& g, int i, int j) {
  const int h = g.searchHalfWidth;
  return {std::max(-h, -i), std::min(h, g.blockRows - 1 - i), std::max(0, j - h), std::min(g.blockCols - 1, j + h)};
}

// Squared distance in single precision, coefficient by coefficient in
// order. The partial sum is compared with `worst` (the list's slot 0) at
// checkpoints; every term is non-negative, so dropping a candidate early
// never changes which candidates are kept. Returns true and the distance
// when the candidate beats `worst`.
template <typename Stage, int kBlockSize>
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
  // With the means the first checkpoint is the mean term itself, else it
  // comes after four coefficients (none for blocks below 4x4).
  if constexpr (Stage::kMeansInDistance) {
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

// Slot 0 is the worst kept entry, slot L - 2 the best; the new entry
// replaces slot 0 and moves up past strictly larger distances only, so at
// equal distance the earlier candidate ranks better. The entries it passes
// move down one slot each; the bound is tested before slot t + 1 is read.
inline void insertMatch(float distance, std::int32_t bandIndex, int maxGroupSize, float* distances,
                        std::int32_t* indices) {
  int t = 0;
  for (; t < maxGroupSize - 2 && distances[t + 1] > distance; ++t) {
    distances[t] = distances[t + 1];
    indices[t] = indices[t + 1];
  }
  distances[t] = distance;
  indices[t] = bandIndex;
}

// Measures candidate `candidate` (a band index), stored at band position
// `candidateAt`, against the reference stored at `referenceAt`.
template <typename Stage, int kBlockSize>
inline void offerCandidateAt(const StageGeometry& g, const MatchSources& sources, std::ptrdiff_t referenceAt,
                             std::ptrdiff_t candidateAt, int candidate, float* distances, std::int32_t* indices) {
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(n1) * n1;
  float start = 0.0f;
  if constexpr (Stage::kMeansInDistance) {
    const float delta = sources.meansBand[referenceAt] - sources.meansBand[candidateAt];
    start = (static_cast<float>(n1 * n1) * delta) * delta;
  }
  float distance;
  if (distanceBelow<Stage, kBlockSize>(sources.referenceBand + referenceAt * count,
                                        sources.candidateBand + candidateAt * count, start, distances[0],
                                        g.blockSize, &distance)) {
    insertMatch(distance, candidate, g.maxGroupSize, distances, indices);
  }
}

template <typename Stage, int kBlockSize>
inline void offerCandidate(const StageGeometry& g, const MatchSources& sources, int refIndex, int candidate,
                           float* distances, std::int32_t* indices) {
  offerCandidateAt<Stage, kBlockSize>(g, sources, bandPosition(sources.slotRows, g.blockCols, refIndex),
                                       bandPosition(sources.slotRows, g.blockCols, candidate), candidate, distances,
                                       indices);
}

using FourLanes = float __attribute__((vector_size(16)));

// Columns firstColumn ... lastColumn of ring row `ringRow` (stored row
// `storedRow`), kCandidateLanes consecutive candidates at a time. Each lane
// forms its candidate's distance from the coefficient-major copy with
// exactly the terms, order and rounding of distanceBelow, through the first
// quarter of the coefficients, then through the half and the rest while at
// least kLanesGoingOnTogether lanes stay at or below the worst distance.
// The candidates are then offered in column order, each against the worst
// distance of that moment: one whose partial sum exceeds it is dropped, the
// others finish their sums one at a time from the block-major band, with
// the remaining checkpoints, and enter when strictly below it. As every
// term is non-negative, a candidate enters exactly when its full sum is
// below the worst distance at its turn, so the list ends as with one
// candidate at a time. A batch is left at once when every lane's mean term
// exceeds the worst distance at its start: the worst never grows while a
// batch is offered, so none of them could enter.
template <typename Stage, int kBlockSize>
inline void offerCandidateRow(const StageGeometry& g, const MatchSources& sources, std::ptrdiff_t referenceAt,
                              int refIndex, int ringRow, int storedRow, int firstColumn, int lastColumn,
                              float* distances, std::int32_t* indices) {
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const int count = n1 * n1;
  const int quarter = count / 4;
  const int half = count / 2;
  const int p = g.blockCols;
  const std::ptrdiff_t stride = candidateColumnStride(p);
  const float* reference = sources.referenceBand + referenceAt * count;
  const float* rowColumns = sources.candidateColumns + static_cast<std::ptrdiff_t>(storedRow) * count * stride;
  const std::ptrdiff_t rowAt = static_cast<std::ptrdiff_t>(storedRow) * p;
  for (int c0 = firstColumn; c0 <= lastColumn; c0 += kCandidateLanes) {
    const int lanes = std::min(kCandidateLanes, lastColumn - c0 + 1);
    // Lanes past the window read the zero columns past P or other columns
    // of the row; their sums are never offered.
    const float* laneColumns[kCandidateLanes];
    for (int l = 0; l < kCandidateLanes; ++l) laneColumns[l] = rowColumns + candidateColumnOffset(count, c0 + l);
    FourLanes d[kLaneVectors] = {};
    if constexpr (Stage::kMeansInDistance) {
      const float referenceMean = sources.meansBand[referenceAt];
      const float* means = sources.meansBand + rowAt + c0;
      const float worst = distances[0];
      bool allBeyond = true;
      for (int v = 0; v < kLaneVectors; ++v) {
        FourLanes candidateMeans;
        for (int l = 0; l < 4; ++l) candidateMeans[l] = 4 * v + l < lanes ? means[4 * v + l] : referenceMean;
        const FourLanes delta = referenceMean - candidateMeans;
        d[v] = (static_cast<float>(count) * delta) * delta;
        for (int l = 0; l < 4; ++l) allBeyond = allBeyond && (4 * v + l >= lanes || d[v][l] > worst);
      }
      if (allBeyond) continue;
    }
    // Lanes go on together through the stretches up to the first quarter,
    // the half and all coefficients while enough of them stay at or below
    // the worst distance of the batch's start.
    int q = 0;
    for (const int end : {quarter, half, count}) {
      for (; q < end; ++q) {
        for (int v = 0; v < kLaneVectors; ++v) {
          FourLanes b;
          for (int l = 0; l < 4; ++l) b[l] = laneColumns[4 * v + l][q * kCandidateTileColumns];
          const FourLanes e = reference[q] - b;
          d[v] = d[v] + e * e;
        }
      }
      if (q == count) break;
      const float worst = distances[0];
      int staying = 0;
      for (int l = 0; l < lanes; ++l) staying += d[l / 4][l % 4] > worst ? 0 : 1;
      if (staying < kLanesGoingOnTogether) break;
    }
    const int together = q;
    for (int l = 0; l < lanes; ++l) {
      const int candidate = ringRow * p + c0 + l;
      if (candidate == refIndex) continue;
      float sum = d[l / 4][l % 4];
      if (sum > distances[0]) continue;
      const float* b = sources.candidateBand + (rowAt + c0 + l) * count;
      q = together;
      if (q < half) {
        for (; q < half; ++q) {
          const float e = reference[q] - b[q];
          sum = sum + e * e;
        }
        if (sum > distances[0]) continue;
      }
      for (; q < count; ++q) {
        const float e = reference[q] - b[q];
        sum = sum + e * e;
      }
      if (sum < distances[0]) insertMatch(sum, candidate, g.maxGroupSize, distances, indices);
    }
  }
}

// Full search of the square window around reference (i, j): row offsets
// increasing (outer), then columns increasing; the reference is skipped.
// With the coefficient-major copy each row's candidates go through lanes
// (the vector kernel chosen for the run, or offerCandidateRow); the list is the same
// every way.
template <typename Stage, int kBlockSize>
inline void fullWindowSearch(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                             int j, float* distances, std::int32_t* indices) {
  if (sources.candidateColumns != nullptr && sources.fullSearchInVectors != nullptr) {
    sources.fullSearchInVectors(g, sources, ring, i, j, distances, indices);
    return;
  }
  const int p = g.blockCols;
  const int refIndex = ring.refSlot * p + j;
  const FullSearchWindow window = fullSearchWindow(g, i, j);
  const std::ptrdiff_t referenceAt = bandPosition(sources.slotRows, p, refIndex);
  for (int dr = window.firstOffset; dr <= window.lastOffset; ++dr) {
    const int ringRow = ringRowAtOffset(g, ring, dr);
    if (sources.candidateColumns != nullptr) {
      const int storedRow = sources.slotRows != nullptr ? sources.slotRows[ringRow] : ringRow;
      offerCandidateRow<Stage, kBlockSize>(g, sources, referenceAt, refIndex, ringRow, storedRow,
                                            window.firstColumn, window.lastColumn, distances, indices);
      continue;
    }
    const std::ptrdiff_t rowAt = bandPosition(sources.slotRows, p, ringRow * p);
    for (int c = window.firstColumn; c <= window.lastColumn; ++c) {
      const int candidate = ringRow * p + c;
      if (candidate == refIndex) continue;
      offerCandidateAt<Stage, kBlockSize>(g, sources, referenceAt, rowAt + c, candidate, distances, indices);
    }
  }
}

// Predictive search around the previous group's members, each member's
// neighbourhood shifted by the step the reference has just taken. All
// candidates are collected before any is measured, since matching
// overwrites the slots that name the previous group.
template <typename Stage, int kBlockSize>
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
    offerCandidateAt<Stage, kBlockSize>(g, sources, referenceAt, bandPosition(sources.slotRows, p, position),
                                         position, distances, indices);
  }
}

// Groups never have more members, whatever the list's length.
inline constexpr int kLargestGroupSize = 64;

// Writes the reference into the last slot and returns the group size: the
// largest power of two not above min(valid count, kLargestGroupSize).
inline int chooseGroupSize(int maxGroupSize, float matchThreshold, int refIndex, float* distances,
                           std::int32_t* indices, int* validCount) {
  const int lastSlot = maxGroupSize - 1;
  distances[lastSlot] = 0.0f;
  indices[lastSlot] = refIndex;
  int count = 1;
  for (int t = lastSlot - 1; t >= 0 && distances[t] < matchThreshold; --t) ++count;
  if (validCount != nullptr) *validCount = count;
  int n = 1;
  while (n < kLargestGroupSize && 2 * n <= count) n *= 2;
  return n;
}

}  // namespace quorvel
