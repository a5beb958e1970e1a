// Blocks in vector lanes for the 2-D transform kernels: one block per lane,
// value q of lane l at q*L + l. Included by the kernel files once per target
// after hwy/highway.h.

#if defined(QUORVEL_CORE_LANE_BLOCKS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORVEL_CORE_LANE_BLOCKS_INL_H_
#undef QUORVEL_CORE_LANE_BLOCKS_INL_H_
#else
#define QUORVEL_CORE_LANE_BLOCKS_INL_H_
#endif

#include <algorithm>
#include <cstddef>

#include "core/block_transform_kernels.h"
#include "core/lane_transpose-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
// Internal to the kernel file that includes it, as if written there.
namespace {

namespace hn = hwy::HWY_NAMESPACE;
using FloatTag = hn::ScalableTag<float>;
using FloatVector = hn::Vec<FloatTag>;

constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(float);
constexpr int kMaxSize = kMaxVectorTransformBlockSize;
// One block's values, lane-interleaved: value q of lane l at q*L + l.
constexpr std::size_t kLaneBlockFloats = static_cast<std::size_t>(kMaxSize) * kMaxSize * kMaxLanes;

// Lane-interleaved values (value q of lane l at q*L + l) to the first `valid`
// of L blocks of `count` values each (block l at blocks + l*count).
HWY_INLINE void storeLaneBlocks(const float* lanesFirst, int count, int valid, float* blocks) {
  const FloatTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  transposeRegion(d, lanesFirst, lanes, count, valid, blocks, count);
}

// The inverse of storeLaneBlocks; lanes past `valid` become zero.
HWY_INLINE void loadLaneBlocks(const float* blocks, int count, int valid, float* lanesFirst) {
  const FloatTag d;
  const int lanes = static_cast<int>(hn::Lanes(d));
  if (valid < lanes) std::fill(lanesFirst, lanesFirst + static_cast<std::size_t>(count) * lanes, 0.0f);
  transposeRegion(d, blocks, count, valid, count, lanesFirst, lanes);
}

HWY_INLINE FloatVector splat(float value) { return hn::Set(FloatTag(), value); }

// The butterflies' constants as vectors.
struct Splat {
  HWY_INLINE FloatVector operator()(float value) const { return hn::Set(FloatTag(), value); }
};

// Eight vectors x[0], x[stride], ... x[7*stride] of the lane-interleaved data.
HWY_INLINE void loadEight(const float* x, std::size_t stride, FloatVector (&v)[8]) {
  const FloatTag d;
  for (int i = 0; i < 8; ++i) v[i] = hn::Load(d, x + i * stride);
}

HWY_INLINE void storeEight(const FloatVector (&v)[8], float* out, std::size_t stride) {
  const FloatTag d;
  for (int i = 0; i < 8; ++i) hn::Store(v[i], d, out + i * stride);
}

}  // namespace
}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
