// The fast 8x8 transforms of one block held in eight vectors of eight lanes:
// each 1-D pass runs with its eight transforms side by side in the lanes,
// the block turned in registers between passes, so that every lane does
// exactly the scalar transform's operations (dct8x8.cpp, bior8.cpp) and no
// value goes through memory between passes. Included by the kernel files
// once per target after hwy/highway.h; only targets with vectors of at
// least eight floats use it.

#if defined(QUORVEL_CORE_BLOCK_IN_VECTORS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORVEL_CORE_BLOCK_IN_VECTORS_INL_H_
#undef QUORVEL_CORE_BLOCK_IN_VECTORS_INL_H_
#else
#define QUORVEL_CORE_BLOCK_IN_VECTORS_INL_H_
#endif

#include "core/bior8_butterflies-inl.h"
#include "core/dct8_butterflies-inl.h"
#include "core/lane_transpose-inl.h"
#include "core/stage_types.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
// Internal to the kernel file that includes it, as if written there.
namespace {

namespace hn = hwy::HWY_NAMESPACE;

// Eight lanes, also on targets with wider vectors.
using EightTag = hn::CappedTag<float, 8>;
using EightVector = hn::Vec<EightTag>;

// Whether this target holds a block row of eight floats in one vector; the
// code below exists only where it does.
#if HWY_MAX_BYTES >= 32
constexpr bool kBlockFitsVectors = true;

struct SplatEight {
  HWY_INLINE EightVector operator()(float value) const { return hn::Set(EightTag(), value); }
};

// Forward transform of the block whose column v (pixels (u, v), u = 0 ... 7,
// values u*8 + v of the block vector) is x[v], lane u. Returns the spectrum
// in `s`: s[i] lane a is coefficient a + 8i. The first pass transforms the
// block's rows, the second its columns, as the scalar code does.
template <BlockTransform kBlock>
HWY_INLINE void forwardBlockInVectors(const EightVector (&x)[8], EightVector (&s)[8]) {
  const SplatEight constant;
  EightVector k[8];
  if constexpr (kBlock == BlockTransform::Dct8) {
    dctForwardButterfly(x, k, constant);
    k[0] = k[0] * constant(kDctC4);
    k[4] = k[4] * constant(kDctC4);
    transposeEightVectors(EightTag(), k);
    dctForwardButterfly(k, s, constant);
    s[0] = s[0] * constant(kDctQuarterC4);
    s[4] = s[4] * constant(kDctQuarterC4);
#pragma GCC unroll 8
    for (int i : {1, 2, 3, 5, 6, 7}) s[i] = s[i] * constant(kDctQuarter);
  } else {
    static_assert(kBlock == BlockTransform::BiorTwoLevel || kBlock == BlockTransform::BiorThreeLevel);
    constexpr int kLevels = kBlock == BlockTransform::BiorTwoLevel ? 2 : 3;
    biorForwardButterfly(x, kLevels, k, constant);
    transposeEightVectors(EightTag(), k);
    biorForwardButterfly(k, kLevels, s, constant);
  }
}

// Inverse transform of the spectrum whose values 8i ... 8i + 7 are y[i];
// returns the block in `x`: x[u] holds values 8u ... 8u + 7 of the block
// vector (pixel row u). y is used as scratch.
template <BlockTransform kBlock>
HWY_INLINE void inverseBlockInVectors(EightVector (&y)[8], EightVector (&x)[8]) {
  const SplatEight constant;
  if constexpr (kBlock == BlockTransform::Dct8) {
    // Along the spectrum's rows first, then its columns.
    transposeEightVectors(EightTag(), y);
    EightVector w[8];
    dctInverseButterfly(y, w, constant);
    transposeEightVectors(EightTag(), w);
    dctInverseButterfly(w, x, constant);
#pragma GCC unroll 8
    for (EightVector& value : x) value = value * constant(kDctQuarter);
  } else {
    static_assert(kBlock == BlockTransform::BiorTwoLevel || kBlock == BlockTransform::BiorThreeLevel);
    constexpr int kLevels = kBlock == BlockTransform::BiorTwoLevel ? 2 : 3;
    // Along the columns first, then the rows.
    EightVector w[8];
    EightVector unusedApproximation;
    biorInverseButterfly(y, kLevels, w, unusedApproximation, constant);
    transposeEightVectors(EightTag(), w);
    biorInverseButterfly(w, kLevels, x, unusedApproximation, constant);
    transposeEightVectors(EightTag(), x);
  }
}
#else
constexpr bool kBlockFitsVectors = false;
#endif

}  // namespace
}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
