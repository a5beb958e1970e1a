#include "core/full_search_vectors.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/block_matching.h"
#include "core/block_size.h"
#include "core/chosen_target.h"
#include "core/stage_setup.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/full_search_vectors.cpp"
#include "hwy/foreach_target.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// One lane per candidate column; never wider than the copy's padding allows.
using CandidateTag = hn::CappedTag<float, kMaxCandidateVectorLanes>;
// Vectors of one ring row measured side by side: their sums advance
// together, which hides the latency of each one's chain of additions. (Two
// rows in one batch, or checkpoints every eight coefficients, measured no
// faster.)
constexpr int kBatchVectors = 8;

// Adds the terms of coefficients begin ... end - 1 to the sums of K vectors
// of candidates, each lane its own ordered sum exactly as distanceBelow
// forms it: e = reference - candidate, d = d + e * e. A vector's
// coefficient q is a tile's width after its coefficient q - 1 in the copy.
// Every other difference is formed as r - 1 * c in one fused operation:
// 1 * c is exact, so it rounds to the same value as the subtraction, and on
// machines whose additions and multiplications have pipes of their own
// (AMD's Zen) the two kinds of pipe then share the work of a term evenly.
template <int K, int kParity>
HWY_INLINE void addTermOf(const float* reference, const float* const* columns, int q, hn::Vec<CandidateTag>* s) {
  const CandidateTag d;
  const auto r = hn::Set(d, reference[q]);
  const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(q) * kCandidateTileColumns;
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    const auto c = hn::LoadU(d, columns[k] + at);
    const auto e = ((k + kParity) & 1) != 0 ? hn::NegMulAdd(hn::Set(d, 1.0f), c, r) : hn::Sub(r, c);
    s[k] = hn::Add(s[k], hn::Mul(e, e));
  }
}

// Coefficients in pairs, so that an odd K still alternates evenly. Line q
// of `ahead` (a tile of the copy) is asked for with coefficient q.
template <int K>
HWY_INLINE void addTerms(const float* reference, const float* const* columns, int begin, int end, const float* ahead,
                         float* const* sums) {
  const CandidateTag d;
  hn::Vec<CandidateTag> s[K];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) s[k] = hn::Load(d, sums[k]);
  int q = begin;
  for (; q + 1 < end; q += 2) {
    __builtin_prefetch(ahead + static_cast<std::ptrdiff_t>(q) * kCandidateTileColumns);
    __builtin_prefetch(ahead + static_cast<std::ptrdiff_t>(q + 1) * kCandidateTileColumns);
    addTermOf<K, 0>(reference, columns, q, s);
    addTermOf<K, 1>(reference, columns, q + 1, s);
  }
  if (q < end) {
    __builtin_prefetch(ahead + static_cast<std::ptrdiff_t>(q) * kCandidateTileColumns);
    addTermOf<K, 0>(reference, columns, q, s);
  }
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) hn::Store(s[k], d, sums[k]);
}

HWY_INLINE void addTermsOf(int vectors, const float* reference, const float* const* columns, int begin, int end,
                           const float* ahead, float* const* sums) {
  if (begin >= end) return;
  switch (vectors) {
    case 1: return addTerms<1>(reference, columns, begin, end, ahead, sums);
    case 2: return addTerms<2>(reference, columns, begin, end, ahead, sums);
    case 3: return addTerms<3>(reference, columns, begin, end, ahead, sums);
    case 4: return addTerms<4>(reference, columns, begin, end, ahead, sums);
    case 5: return addTerms<5>(reference, columns, begin, end, ahead, sums);
    case 6: return addTerms<6>(reference, columns, begin, end, ahead, sums);
    case 7: return addTerms<7>(reference, columns, begin, end, ahead, sums);
    case 8: return addTerms<8>(reference, columns, begin, end, ahead, sums);
    default: return;
  }
}

// Lanes of the vector starting at column c0 that hold a candidate: columns
// firstColumn ... lastColumn, without the reference's own column (excluded;
// -1 when the row is not the reference's).
template <class D>
HWY_INLINE hn::Mask<D> candidateLanes(D d, int c0, int firstColumn, int lastColumn, int excluded) {
  const hn::RebindToSigned<D> di;
  const auto columns = hn::Iota(di, c0);
  const auto window =
      hn::And(hn::Gt(columns, hn::Set(di, firstColumn - 1)), hn::Lt(columns, hn::Set(di, lastColumn + 1)));
  const auto inside = hn::And(window, hn::Ne(columns, hn::Set(di, excluded)));
  return hn::RebindMask(d, inside);
}

// Whether any lane of a sum is at or below the worst distance: the others
// can never enter, as the terms still to come are non-negative and the
// worst distance never grows.
HWY_INLINE bool anyWithin(const float* sums, float worst) {
  const CandidateTag d;
  return !hn::AllFalse(d, hn::Le(hn::Load(d, sums), hn::Set(d, worst)));
}

// The kept entries while one position is searched: slots 0 ... L - 2 of the
// match list (slot 0 alone when L = 1, as insertMatch writes it then) in
// kVectors whole vectors held in registers for the whole search, the slots
// above them -inf, which no entry moves past. An insertion then waits only
// for the one before it, not for its stores to come back from memory. The
// stage limits lists to 64 slots (groups never exceed 64 blocks), so
// kMaxListVectors (a power of two, as every kVectors is: the vectors past
// the kept slots hold -inf and stay so) always suffice.
using CandidateIndexTag = hn::RebindToSigned<CandidateTag>;
constexpr int kMaxKeptSlots = 63;
constexpr int kMaxListVectors = static_cast<int>(std::bit_ceil(
    (static_cast<unsigned>(kMaxKeptSlots) + hn::MaxLanes(CandidateTag()) - 1) / hn::MaxLanes(CandidateTag())));

template <int kVectors>
struct KeptList {
  hn::Vec<CandidateTag> distances[kVectors];
  hn::Vec<CandidateIndexTag> indices[kVectors];
};

inline int keptSlots(int maxGroupSize) { return std::max(maxGroupSize - 1, 1); }

// Whole vectors of this target that hold the kept slots of a list.
inline int keptListVectors(int maxGroupSize) {
  const int lanes = static_cast<int>(hn::Lanes(CandidateTag()));
  return (keptSlots(maxGroupSize) + lanes - 1) / lanes;
}

template <int kVectors>
HWY_INLINE void loadKeptList(int maxGroupSize, const float* distances, const std::int32_t* indices,
                             KeptList<kVectors>& list) {
  const CandidateTag d;
  const CandidateIndexTag di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const int slots = keptSlots(maxGroupSize);
  HWY_ALIGN float slotDistances[kVectors * kMaxCandidateVectorLanes];
  HWY_ALIGN std::int32_t slotIndices[kVectors * kMaxCandidateVectorLanes];
  for (int s = 0; s < kVectors * lanes; ++s) {
    slotDistances[s] = s < slots ? distances[s] : -std::numeric_limits<float>::infinity();
    slotIndices[s] = s < slots ? indices[s] : 0;
  }
#pragma GCC unroll 8
  for (int k = 0; k < kVectors; ++k) {
    list.distances[k] = hn::Load(d, slotDistances + k * lanes);
    list.indices[k] = hn::Load(di, slotIndices + k * lanes);
  }
}

template <int kVectors>
HWY_INLINE void storeKeptList(int maxGroupSize, const KeptList<kVectors>& list, float* distances,
                              std::int32_t* indices) {
  const CandidateTag d;
  const CandidateIndexTag di;
  const int lanes = static_cast<int>(hn::Lanes(d));
  HWY_ALIGN float slotDistances[kVectors * kMaxCandidateVectorLanes];
  HWY_ALIGN std::int32_t slotIndices[kVectors * kMaxCandidateVectorLanes];
#pragma GCC unroll 8
  for (int k = 0; k < kVectors; ++k) {
    hn::Store(list.distances[k], d, slotDistances + k * lanes);
    hn::Store(list.indices[k], di, slotIndices + k * lanes);
  }
  for (int s = 0; s < keptSlots(maxGroupSize); ++s) {
    distances[s] = slotDistances[s];
    indices[s] = slotIndices[s];
  }
}

// The worst kept distance: slot 0.
template <int kVectors>
HWY_INLINE float worstKept(const KeptList<kVectors>& list) {
  return hn::GetLane(list.distances[0]);
}

// The lanes of v one slot down, the top lane taking the slot above the
// vector.
template <class D>
HWY_INLINE hn::Vec<D> oneSlotDown(D d, hn::Vec<D> v, hn::TFromD<D> above) {
  const hn::RebindToSigned<D> di;
  const auto lane = hn::Iota(di, 0);
  const auto top = hn::Set(di, static_cast<std::int32_t>(hn::Lanes(d)) - 1);
  const auto down = hn::TableLookupLanes(v, hn::IndicesFromVec(d, hn::And(hn::Add(lane, hn::Set(di, 1)), top)));
  return hn::IfThenElse(hn::RebindMask(d, hn::Eq(lane, top)), hn::Set(d, above), down);
}

// insertMatch on the kept list, every slot at once: the new entry replaces
// slot 0 and moves up past the strictly larger distances, which move down
// one slot each. The list is non-increasing, so slot s takes the slot above
// it when that one is larger than the entry, else the entry when slot s
// itself is larger, else keeps its own. An entry not below slot 0 (or a
// NaN) is below no slot, so every slot keeps its own.
template <int kVectors>
HWY_INLINE void insertInKeptList(float distance, std::int32_t bandIndex, KeptList<kVectors>& list) {
  const CandidateTag d;
  const CandidateIndexTag di;
  const auto value = hn::Set(d, distance);
  const auto index = hn::Set(di, bandIndex);
#pragma GCC unroll 8
  for (int k = 0; k < kVectors; ++k) {
    // The slot above vector k as it was before this entry.
    const float aboveDistance = k + 1 < kVectors ? hn::GetLane(list.distances[k + 1])
                                                 : -std::numeric_limits<float>::infinity();
    const std::int32_t aboveIndex = k + 1 < kVectors ? hn::GetLane(list.indices[k + 1]) : 0;
    const auto old = list.distances[k];
    const auto oldIndices = list.indices[k];
    const auto above = oneSlotDown(d, old, aboveDistance);
    const auto aboveIndices = oneSlotDown(di, oldIndices, aboveIndex);
    const auto moveDown = hn::Gt(above, value);
    const auto takeEntry = hn::Gt(old, value);
    list.distances[k] = hn::IfThenElse(moveDown, above, hn::IfThenElse(takeEntry, value, old));
    list.indices[k] = hn::IfThenElse(hn::RebindMask(di, moveDown), aboveIndices,
                                     hn::IfThenElse(hn::RebindMask(di, takeEntry), index, oldIndices));
  }
}

// Stretch ends of the lanes' sums: the checkpoints, where vectors whose
// lanes can no longer enter are dropped, then all coefficients. Both stages
// check after the quarter and the half (a second-stage check after four
// coefficients measured slower here); where they check changes nothing in
// the list.
struct Stretches {
  int ends[3];
  int count = 0;
};

template <bool kMeansInDistance>
HWY_INLINE Stretches stretchesOf(int n1) {
  const int count = n1 * n1;
  Stretches s;
  if (kMeansInDistance || n1 >= 4) {
    for (const int end : {count / 4, count / 2}) {
      if (end > 0 && (s.count == 0 || end > s.ends[s.count - 1])) s.ends[s.count++] = end;
    }
  }
  s.ends[s.count++] = count;
  return s;
}

// Vectors of consecutive candidates of one ring row waiting to be measured
// together, in column order (a row longer than kBatchVectors vectors is
// measured in several batches).
struct CandidateBatch {
  HWY_ALIGN float sums[kBatchVectors * kMaxCandidateVectorLanes];
  const float* columns[kBatchVectors];  // coefficient 0 of lane 0 in the copy
  std::int32_t firstCandidate[kBatchVectors];  // band index of lane 0
  int vectors = 0;
};

// Every lane of a batch forms its candidate's full distance, or stops with
// its vector once no lane of the vector can enter at a checkpoint; lanes
// without a candidate hold +inf, which never enters. `worst` is the list's
// worst distance, which stays as it is until the batch is offered. Writes
// the vectors still in the running, in window order, to `live` and returns
// their count. The lines of `edgeTile` (unless null) are asked for one per
// coefficient measured, the rest after the last stretch: all at once, they
// filled the queue of misses and stalled the loads. Compiled once per
// target, not inlined into each search, list size and call site: a call
// per batch costs nothing measurable, and its eight widths of terms inlined
// made this file's sanitized build take ten minutes.
HWY_NOINLINE int measureBatchSums(CandidateBatch& batch, const Stretches& stretches, const float* reference,
                                  float worst, const float* edgeTile, int* live) {
  const int lanes = static_cast<int>(hn::Lanes(CandidateTag()));
  const int count = stretches.ends[stretches.count - 1];
  int liveCount = 0;
  for (int v = 0; v < batch.vectors; ++v) {
    if (anyWithin(batch.sums + v * lanes, worst)) live[liveCount++] = v;
  }
  const float* columns[kBatchVectors];
  float* liveSums[kBatchVectors];
  int q = 0;
  for (int e = 0; e < stretches.count && liveCount > 0; ++e) {
    for (int k = 0; k < liveCount; ++k) {
      columns[k] = batch.columns[live[k]];
      liveSums[k] = batch.sums + live[k] * lanes;
    }
    addTermsOf(liveCount, reference, columns, q, stretches.ends[e], edgeTile != nullptr ? edgeTile : columns[0],
               liveSums);
    q = stretches.ends[e];
    if (q == count) break;
    int kept = 0;
    for (int k = 0; k < liveCount; ++k) {
      if (anyWithin(liveSums[k], worst)) live[kept++] = live[k];
    }
    liveCount = kept;
  }
  if (edgeTile != nullptr) {
    for (; q < count; ++q) __builtin_prefetch(edgeTile + static_cast<std::ptrdiff_t>(q) * kCandidateTileColumns);
  }
  return liveCount;
}

// Offers the lanes of `sum` set in `below` to the list in lane order, lane
// l as band index firstIndex + l, each against the worst distance of its
// turn (it never grows, so lanes not below it now never enter). A distance
// not below the worst leaves the list as it is, so no branch tests it
// first: whether an earlier lane of the vector lowered the worst past it is
// data, and the branch mispredicted often.
template <class D, int kVectors>
HWY_INLINE void offerLanes(D d, hn::Mask<D> below, const float* sum, std::int32_t firstIndex,
                           KeptList<kVectors>& list) {
  std::uint8_t maskBytes[8] = {};
  hn::StoreMaskBits(d, below, maskBytes);
  std::uint64_t bits = 0;
  std::memcpy(&bits, maskBytes, sizeof bits);
  while (bits != 0) {
    const int l = hwy::Num0BitsBelowLS1Bit_Nonzero64(bits);
    bits &= bits - 1;
    insertInKeptList(sum[l], firstIndex + l, list);
  }
}

// Measures a batch and offers its candidates in the window's order, each
// against the worst distance of its turn. A candidate enters exactly when
// its full sum is below that worst distance, which is also when the
// one-at-a-time search keeps it: partial sums never decrease, so the early
// exits only drop candidates that could not enter.
template <int kVectors>
HWY_INLINE void measureBatch(CandidateBatch& batch, const Stretches& stretches, const float* reference,
                             const float* edgeTile, KeptList<kVectors>& list) {
  const CandidateTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  int live[kBatchVectors];
  const int liveCount = measureBatchSums(batch, stretches, reference, worstKept(list), edgeTile, live);
  for (int k = 0; k < liveCount; ++k) {
    const float* sum = batch.sums + live[k] * lanes;
    offerLanes(d, hn::Lt(hn::Load(d, sum), hn::Set(d, worstKept(list))), sum, batch.firstCandidate[live[k]], list);
  }
  batch.vectors = 0;
}

// Where the copy stores ring row `ringRow`.
HWY_INLINE int storedRowOf(const MatchSources& sources, int ringRow) {
  return sources.slotRows != nullptr ? sources.slotRows[ringRow] : ringRow;
}

// A window's last column this far into its tile, or less, means the
// search is among the first to reach the tile: the steps between the
// positions searched (one position, or three of a row together) stay below
// it.
constexpr int kEdgeTileColumnsNew = 9;

// The window's right edge holds the columns no earlier search read, and
// their lines come from far away: while row offset dr is measured, the
// lines of the next row's tile holding `lastColumn` are asked for, when the
// search is among the first to reach that tile (a tile's lines hold all
// its columns; later searches find them cached). Returns that tile's
// coefficient 0, or null.
HWY_INLINE const float* edgeTileToRequest(const StageGeometry& g, const MatchSources& sources, const RingState& ring,
                                          int dr, int lastOffset, int lastColumn, std::ptrdiff_t count,
                                          std::ptrdiff_t stride) {
  if (dr >= lastOffset || lastColumn % kCandidateTileColumns >= kEdgeTileColumnsNew) return nullptr;
  const int nextStored = storedRowOf(sources, ringRowAtOffset(g, ring, dr + 1));
  return sources.candidateColumns + static_cast<std::ptrdiff_t>(nextStored) * count * stride +
         candidateColumnOffset(count, lastColumn - lastColumn % kCandidateTileColumns);
}

template <bool kMeansInDistance, int kBlockSize, int kVectors>
void fullWindowSearchWithList(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                              int j, float* distances, std::int32_t* indices) {
  const CandidateTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(n1) * n1;
  const int p = g.blockCols;
  const std::ptrdiff_t stride = candidateColumnStride(p);
  const int refIndex = ring.refSlot * p + j;
  const auto [firstOffset, lastOffset, firstColumn, lastColumn] = fullSearchWindow(g, i, j);
  const std::ptrdiff_t referenceAt = bandPosition(sources.slotRows, p, refIndex);
  const float* reference = sources.referenceBand + referenceAt * count;
  const float referenceMean = kMeansInDistance ? sources.meansBand[referenceAt] : 0.0f;
  const Stretches stretches = stretchesOf<kMeansInDistance>(n1);
  const auto none = hn::Set(d, std::numeric_limits<float>::infinity());
  CandidateBatch batch;
  KeptList<kVectors> list;
  loadKeptList(g.maxGroupSize, distances, indices, list);
  for (int dr = firstOffset; dr <= lastOffset; ++dr) {
    const int ringRow = ringRowAtOffset(g, ring, dr);
    const int storedRow = storedRowOf(sources, ringRow);
    const float* rowColumns = sources.candidateColumns + static_cast<std::ptrdiff_t>(storedRow) * count * stride;
    const std::ptrdiff_t rowAt = static_cast<std::ptrdiff_t>(storedRow) * p;
    const int excluded = ringRow == ring.refSlot ? j : -1;
    // Its lines are asked for along the row's measuring.
    const float* edgeTile = edgeTileToRequest(g, sources, ring, dr, lastOffset, lastColumn, count, stride);
    // The vectors start at a multiple of their width, so each stays inside
    // one tile of the copy; the lanes left of the window hold no candidate.
    for (int first = firstColumn - firstColumn % lanes; first <= lastColumn; first += lanes) {
      // The starting sum: the mean term (N1^2 * delta) * delta when the means
      // enter the distance, else 0; lanes past the row's last column take the
      // reference's mean.
      auto start = hn::Zero(d);
      if constexpr (kMeansInDistance) {
        const float* means = sources.meansBand + rowAt + first;
        auto candidateMeans = hn::Set(d, referenceMean);
        if (first + lanes - 1 <= lastColumn) {
          candidateMeans = hn::LoadU(d, means);
        } else {
          HWY_ALIGN float tail[kMaxCandidateVectorLanes];
          for (int l = 0; l < lanes; ++l) tail[l] = first + l <= lastColumn ? means[l] : referenceMean;
          candidateMeans = hn::Load(d, tail);
        }
        const auto delta = hn::Sub(hn::Set(d, referenceMean), candidateMeans);
        start = hn::Mul(hn::Mul(hn::Set(d, static_cast<float>(count)), delta), delta);
      }
      const int v = batch.vectors++;
      hn::Store(hn::IfThenElse(candidateLanes(d, first, firstColumn, lastColumn, excluded), start, none), d,
                batch.sums + v * lanes);
      batch.columns[v] = rowColumns + candidateColumnOffset(count, first);
      batch.firstCandidate[v] = ringRow * p + first;
      if (batch.vectors == kBatchVectors) {
        measureBatch(batch, stretches, reference, edgeTile, list);
        edgeTile = nullptr;
      }
    }
    if (batch.vectors > 0) measureBatch(batch, stretches, reference, edgeTile, list);
  }
  storeKeptList(g.maxGroupSize, list, distances, indices);
}

// Several reference positions of one row searched in one pass over the
// union of their windows: every vector of candidates loaded serves each of
// them, each with its own sums and its own list, exactly as its own search
// forms and offers them. Vectors of eight lanes waste fewer lanes at the
// windows' edges; every distance is formed in full (no checkpoints): with
// the loads shared, dropping a vector for one reference while another
// still needs it saves little and costs the batching (checkpoints on whole
// window rows measured slower).
using RowTag = hn::CappedTag<float, 8>;
// Vectors of a row measured side by side for R references: as many as the
// registers hold the sums of (R * V of them), the rest in further chunks.
template <int R>
constexpr int rowChunkVectors() {
#if HWY_TARGET <= HWY_AVX3
  return R == 2 ? 8 : 6;
#else
  return R == 2 ? 4 : 3;
#endif
}

// Adds every coefficient's terms to the sums of V vectors of a window row
// for R references, the differences alternating between a subtraction and
// r - 1 * c as in addTermOf. Line q of `ahead` is asked for with
// coefficient q.
template <int R, int V>
HWY_INLINE void addRowTerms(const float* const* references, const float* const* columns, int count,
                            const float* ahead, float* const* sums) {
  const RowTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const auto one = hn::Set(d, 1.0f);
  hn::Vec<RowTag> s[R][V];
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) {
    for (int r = 0; r < R; ++r) s[r][v] = hn::Zero(d);
  }
  for (int q = 0; q < count; ++q) {
    hn::Vec<RowTag> reference[R];
    for (int r = 0; r < R; ++r) reference[r] = hn::Set(d, references[r][q]);
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(q) * kCandidateTileColumns;
    __builtin_prefetch(ahead + at);
#pragma GCC unroll 8
    for (int v = 0; v < V; ++v) {
      const auto c = hn::LoadU(d, columns[v] + at);
      for (int r = 0; r < R; ++r) {
        const auto e = ((v + r) & 1) != 0 ? hn::NegMulAdd(one, c, reference[r]) : hn::Sub(reference[r], c);
        s[r][v] = hn::Add(s[r][v], hn::Mul(e, e));
      }
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < V; ++v) {
    for (int r = 0; r < R; ++r) hn::Store(s[r][v], d, sums[r] + v * lanes);
  }
}

template <int R>
HWY_NOINLINE void addRowTermsOf(int vectors, const float* const* references, const float* const* columns, int count,
                                const float* ahead, float* const* sums) {
  switch (vectors) {
    case 1: return addRowTerms<R, 1>(references, columns, count, ahead, sums);
    case 2: return addRowTerms<R, 2>(references, columns, count, ahead, sums);
    case 3: return addRowTerms<R, 3>(references, columns, count, ahead, sums);
    default: break;
  }
  if constexpr (rowChunkVectors<R>() > 3) {
    switch (vectors) {
      case 4: return addRowTerms<R, 4>(references, columns, count, ahead, sums);
      case 5: return addRowTerms<R, 5>(references, columns, count, ahead, sums);
      case 6: return addRowTerms<R, 6>(references, columns, count, ahead, sums);
      default: break;
    }
  }
  if constexpr (rowChunkVectors<R>() > 6) {
    switch (vectors) {
      case 7: return addRowTerms<R, 7>(references, columns, count, ahead, sums);
      case 8: return addRowTerms<R, 8>(references, columns, count, ahead, sums);
      default: return;
    }
  }
}

// Offers one window row's candidates of columns firstColumn ... lastColumn
// (without `excluded`) to a list in column order; lane l of `sums` is the
// distance of column `first` + l.
template <int kVectors>
HWY_INLINE void offerRow(const float* sums, int first, int vectors, int firstColumn, int lastColumn, int excluded,
                         std::int32_t rowIndex, KeptList<kVectors>& list) {
  const RowTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  for (int v = 0; v < vectors; ++v) {
    const int c0 = first + v * lanes;
    if (c0 + lanes - 1 < firstColumn || c0 > lastColumn) continue;
    const float* sum = sums + v * lanes;
    const auto below = hn::And(candidateLanes(d, c0, firstColumn, lastColumn, excluded),
                               hn::Lt(hn::Load(d, sum), hn::Set(d, worstKept(list))));
    offerLanes(d, below, sum, rowIndex + c0, list);
  }
}

template <int R, int kBlockSize, int kVectors>
void fullWindowSearchRowWithLists(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                                  const RowSearch& search) {
  const RowTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  const int n1 = blockSizeOf<kBlockSize>(g.blockSize);
  const int count = n1 * n1;
  const int p = g.blockCols;
  const std::ptrdiff_t stride = candidateColumnStride(p);
  FullSearchWindow windows[R];
  const float* references[R];
  for (int r = 0; r < R; ++r) {
    windows[r] = fullSearchWindow(g, i, search.columns[r]);
    references[r] = sources.referenceBand + bandPosition(sources.slotRows, p, ring.refSlot * p + search.columns[r]) * count;
  }
  const int first = windows[0].firstColumn - windows[0].firstColumn % lanes;
  const int vectors = (windows[R - 1].lastColumn - first) / lanes + 1;
  // Room for the union in vectors of any width up to eight lanes.
  constexpr int kRowLanes = 8 * kMaxRowSearchVectors;
  HWY_ALIGN float sumsOf[R][kRowLanes];
  float* sums[R];
  for (int r = 0; r < R; ++r) sums[r] = sumsOf[r];
  const float* columns[kRowLanes];
  KeptList<kVectors> lists[R];
  for (int r = 0; r < R; ++r) loadKeptList(g.maxGroupSize, search.distances[r], search.indices[r], lists[r]);
  for (int dr = windows[0].firstOffset; dr <= windows[0].lastOffset; ++dr) {
    const int ringRow = ringRowAtOffset(g, ring, dr);
    const float* rowColumns =
        sources.candidateColumns + static_cast<std::ptrdiff_t>(storedRowOf(sources, ringRow)) * count * stride;
    for (int v = 0; v < vectors; ++v) columns[v] = rowColumns + candidateColumnOffset(count, first + v * lanes);
    // The edge tile's lines are asked for one per coefficient along the
    // first chunk (all at once, they filled the queue of misses and stalled
    // the loads); elsewhere the line asked for is the chunk's own.
    const float* edgeTile =
        edgeTileToRequest(g, sources, ring, dr, windows[0].lastOffset, windows[R - 1].lastColumn, count, stride);
    constexpr int kChunk = rowChunkVectors<R>();
    for (int v = 0; v < vectors; v += kChunk) {
      float* chunkSums[R];
      for (int r = 0; r < R; ++r) chunkSums[r] = sums[r] + v * lanes;
      const float* ahead = v == 0 && edgeTile != nullptr ? edgeTile : columns[v];
      addRowTermsOf<R>(std::min(kChunk, vectors - v), references, columns + v, count, ahead, chunkSums);
    }
    const bool referenceRow = ringRow == ring.refSlot;
    for (int r = 0; r < R; ++r) {
      offerRow(sums[r], first, vectors, windows[r].firstColumn, windows[r].lastColumn,
               referenceRow ? search.columns[r] : -1, ringRow * p, lists[r]);
    }
  }
  for (int r = 0; r < R; ++r) storeKeptList(g.maxGroupSize, lists[r], search.distances[r], search.indices[r]);
}

template <int kBlockSize, int kVectors = 1>
void fullWindowSearchRowInVectors(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                                  const RowSearch& search) {
  if constexpr (hn::MaxLanes(CandidateTag()) < 8 && kVectors < kMaxListVectors) {
    return fullWindowSearchRowInVectors<kBlockSize, kMaxListVectors>(g, sources, ring, i, search);
  } else if constexpr (kVectors < kMaxListVectors) {
    if (keptListVectors(g.maxGroupSize) > kVectors) {
      return fullWindowSearchRowInVectors<kBlockSize, 2 * kVectors>(g, sources, ring, i, search);
    }
  }
  if (search.references == 3) return fullWindowSearchRowWithLists<3, kBlockSize, kVectors>(g, sources, ring, i, search);
  fullWindowSearchRowWithLists<2, kBlockSize, kVectors>(g, sources, ring, i, search);
}

void FullSearchRow(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                   const RowSearch& search) {
  fullWindowSearchRowInVectors<0>(g, sources, ring, i, search);
}
void FullSearchRow8(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                    const RowSearch& search) {
  fullWindowSearchRowInVectors<8>(g, sources, ring, i, search);
}

// The search with the list in as many vectors as it needs, rounded up to a
// power of two. Targets of fewer than eight lanes, whose lists would not
// fit the registers anyway, take the largest size for every list, which
// keeps this file's build short.
template <bool kMeansInDistance, int kBlockSize, int kVectors = 1>
void fullWindowSearchInVectors(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i,
                               int j, float* distances, std::int32_t* indices) {
  if constexpr (hn::MaxLanes(CandidateTag()) < 8 && kVectors < kMaxListVectors) {
    return fullWindowSearchInVectors<kMeansInDistance, kBlockSize, kMaxListVectors>(g, sources, ring, i, j,
                                                                                   distances, indices);
  } else if constexpr (kVectors < kMaxListVectors) {
    if (keptListVectors(g.maxGroupSize) > kVectors) {
      return fullWindowSearchInVectors<kMeansInDistance, kBlockSize, 2 * kVectors>(g, sources, ring, i, j, distances,
                                                                                    indices);
    }
  }
  fullWindowSearchWithList<kMeansInDistance, kBlockSize, kVectors>(g, sources, ring, i, j, distances, indices);
}

void FullSearchWithMeans(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i, int j,
                         float* distances, std::int32_t* indices) {
  fullWindowSearchInVectors<true, 0>(g, sources, ring, i, j, distances, indices);
}
void FullSearchWithMeans8(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i, int j,
                          float* distances, std::int32_t* indices) {
  fullWindowSearchInVectors<true, 8>(g, sources, ring, i, j, distances, indices);
}
void FullSearch(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i, int j,
                float* distances, std::int32_t* indices) {
  fullWindowSearchInVectors<false, 0>(g, sources, ring, i, j, distances, indices);
}
void FullSearch8(const StageGeometry& g, const MatchSources& sources, const RingState& ring, int i, int j,
                 float* distances, std::int32_t* indices) {
  fullWindowSearchInVectors<false, 8>(g, sources, ring, i, j, distances, indices);
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorvel {

HWY_EXPORT(FullSearchWithMeans);
HWY_EXPORT(FullSearchWithMeans8);
HWY_EXPORT(FullSearch);
HWY_EXPORT(FullSearch8);
HWY_EXPORT(FullSearchRow);
HWY_EXPORT(FullSearchRow8);

FullSearchKernel fullSearchInVectors(bool meansInDistance, int fixedBlockSize) {
  return chosenTarget(meansInDistance ? (fixedBlockSize == 8 ? HWY_DISPATCH_TABLE(FullSearchWithMeans8)
                                                             : HWY_DISPATCH_TABLE(FullSearchWithMeans))
                                      : (fixedBlockSize == 8 ? HWY_DISPATCH_TABLE(FullSearch8)
                                                             : HWY_DISPATCH_TABLE(FullSearch)));
}

FullSearchRowKernel fullSearchRowInVectors(int fixedBlockSize) {
  return chosenTarget(fixedBlockSize == 8 ? HWY_DISPATCH_TABLE(FullSearchRow8) : HWY_DISPATCH_TABLE(FullSearchRow));
}

}  // namespace quorvel
#endif
