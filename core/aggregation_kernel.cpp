#include "core/aggregation_kernel.h"

#include <algorithm>
#include <cstddef>

#include "core/cache_line.h"
#include "core/chosen_target.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "core/aggregation_kernel.cpp"
#include "hwy/foreach_target.h"
#include "hwy/highway.h"
#include "core/lane_transpose-inl.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
namespace {

namespace hn = hwy::HWY_NAMESPACE;
// At most eight lanes: a column of an 8x8 block then fills whole vectors
// and whole transpose tiles, where sixteen lanes would send every column
// through the tail copy and every block through the scalar transpose.
using FloatTag = hn::CappedTag<float, 8>;

constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);
constexpr std::size_t kMaxCount =
    static_cast<std::size_t>(kMaxVectorAggregationBlockSize) * kMaxVectorAggregationBlockSize;

// One block column q of pixels p0 ... p0 + L - 1: clipped value times window
// into the numerator, the window into the weight. `values` and `window` may
// be read a whole vector past the block's pixels.
template <bool kWithOffset>
HWY_INLINE void accumulateColumnStretch(float* numerator, float* weight, const float* values, const float* window,
                                        float offset) {
  const FloatTag d;
  auto v = hn::LoadU(d, values);
  if constexpr (kWithOffset) v = v + hn::Set(d, offset);
  const auto one = hn::Set(d, 1.0f);
  const auto zero = hn::Zero(d);
  // Above 1 becomes 1, else below 0 becomes 0; a NaN fails both tests.
  v = hn::IfThenElse(v > one, one, v);
  v = hn::IfThenElse(v < zero, zero, v);
  const auto w = hn::LoadU(d, window);
  hn::StoreU(hn::LoadU(d, numerator) + v * w, d, numerator);
  hn::StoreU(hn::LoadU(d, weight) + w, d, weight);
}

// Whether a block at column col0 has columns in firstColumn ... endColumn - 1.
HWY_INLINE bool blockReachesColumns(int col0, int n1, int firstColumn, int endColumn) {
  return std::max(0, firstColumn - col0) < std::min(n1, endColumn - col0);
}

// Asks for the blocks that have columns in firstColumn ... endColumn - 1;
// returns whether there are any. A threaded run's stripe sees every group
// of the records that reach it, most of whose members lie in other stripes,
// so it reads a record's blocks in no order the prefetchers follow, and
// another core wrote them.
HWY_INLINE bool requestBlocksInColumns(int n, const int* blockColumns, const float* blocks, int count, int n1,
                                       int firstColumn, int endColumn) {
  bool any = false;
  for (int s = 0; s < n; ++s) {
    if (!blockReachesColumns(blockColumns[s], n1, firstColumn, endColumn)) continue;
    any = true;
    const float* block = blocks + static_cast<std::ptrdiff_t>(s) * count;
    for (int line = 0; line < count; line += kCacheLineFloats) __builtin_prefetch(block + line);
  }
  return any;
}

template <bool kWithOffset>
void accumulateBlocks(float* numeratorPlane, float* weightPlane, std::ptrdiff_t rows, int firstRow, int n,
                      const int* blockRows, const int* blockColumns, const float* blocks, const float* offsets,
                      const float* weightedWindow, int n1, int firstColumn, int endColumn) {
  const std::size_t lanes = hn::Lanes(FloatTag());
  const int count = n1 * n1;
  // A group with no block here costs no transposed window either.
  if (!requestBlocksInColumns(n, blockColumns, blocks, count, n1, firstColumn, endColumn)) return;
  // Block and window transposed, column q's pixels at q*N1 ... q*N1 + N1 - 1;
  // the last column's vectors may run a vector past the block into zeros.
  float windowColumns[kMaxCount + kMaxLanes];
  float blockColumnsT[kMaxCount + kMaxLanes];
  std::fill(windowColumns + count, windowColumns + count + kMaxLanes, 0.0f);
  std::fill(blockColumnsT + count, blockColumnsT + count + kMaxLanes, 0.0f);
  for (int p = 0; p < n1; ++p) {
    for (int q = 0; q < n1; ++q) windowColumns[q * n1 + p] = weightedWindow[p * n1 + q];
  }
  for (int s = 0; s < n; ++s) {
    const int col0 = blockColumns[s];
    const int first = std::max(0, firstColumn - col0);
    const int end = std::min(n1, endColumn - col0);
    if (first >= end) continue;
    const float* block = blocks + static_cast<std::ptrdiff_t>(s) * count;
    transposeRegion(FloatTag(), block, n1, n1, n1, blockColumnsT, n1);
    const float offset = kWithOffset ? offsets[s] : 0.0f;
    for (int q = first; q < end; ++q) {
      const std::ptrdiff_t at = (blockRows[s] - firstRow) + rows * (col0 + q);
      float* numerator = numeratorPlane + at;
      float* weight = weightPlane + at;
      const float* values = blockColumnsT + q * n1;
      const float* window = windowColumns + q * n1;
      std::size_t p = 0;
      for (; p + lanes <= static_cast<std::size_t>(n1); p += lanes) {
        accumulateColumnStretch<kWithOffset>(numerator + p, weight + p, values + p, window + p, offset);
      }
      // The last pixels go through a copy: no target may touch the plane
      // past them (the next column may be another thread's).
      if (p < static_cast<std::size_t>(n1)) {
        const std::size_t rest = static_cast<std::size_t>(n1) - p;
        float numeratorRest[kMaxLanes] = {};
        float weightRest[kMaxLanes] = {};
        std::copy(numerator + p, numerator + n1, numeratorRest);
        std::copy(weight + p, weight + n1, weightRest);
        accumulateColumnStretch<kWithOffset>(numeratorRest, weightRest, values + p, window + p, offset);
        std::copy(numeratorRest, numeratorRest + rest, numerator + p);
        std::copy(weightRest, weightRest + rest, weight + p);
      }
    }
  }
}

}  // namespace

void AccumulateBlocksInVectors(const AccumulationTarget& t, const PlacedBlocks& g) {
  if (g.offsets != nullptr) {
    accumulateBlocks<true>(t.numeratorPlane, t.weightPlane, t.rows, t.firstRow, g.n, g.blockRows, g.blockColumns, g.blocks,
                           g.offsets, g.weightedWindow, g.blockSize, t.firstColumn, t.endColumn);
  } else {
    accumulateBlocks<false>(t.numeratorPlane, t.weightPlane, t.rows, t.firstRow, g.n, g.blockRows, g.blockColumns, g.blocks,
                            nullptr, g.weightedWindow, g.blockSize, t.firstColumn, t.endColumn);
  }
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorvel {

HWY_EXPORT(AccumulateBlocksInVectors);

void accumulateBlocksInVectors(const AccumulationTarget& target, const PlacedBlocks& group) {
  HWY_DYNAMIC_DISPATCH(AccumulateBlocksInVectors)(target, group);
}

AccumulationKernel chosenAccumulation() { return chosenTarget(HWY_DISPATCH_TABLE(AccumulateBlocksInVectors)); }

}  // namespace quorvel
#endif
