// The fast 8x8 biorthogonal transforms on blocks in vector lanes, lane by
// lane the scalar transforms of bior8.cpp (their butterflies, pass order and
// scaling). Included by the kernel files once per target after hwy/highway.h.

#if defined(QUORVEL_CORE_BIOR8_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORVEL_CORE_BIOR8_LANES_INL_H_
#undef QUORVEL_CORE_BIOR8_LANES_INL_H_
#else
#define QUORVEL_CORE_BIOR8_LANES_INL_H_
#endif

#include <cstddef>

#include "core/bior8_butterflies-inl.h"
#include "core/lane_blocks-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
// Internal to the kernel file that includes it, as if written there.
namespace {

HWY_INLINE void biorForwardKernel(const float* x, std::size_t stride, int levels, FloatVector (&o)[8]) {
  FloatVector v[8];
  loadEight(x, stride, v);
  biorForwardButterfly(v, levels, o, Splat());
}

HWY_INLINE void biorInverseKernel(const float* y, std::size_t stride, int levels, FloatVector (&o)[8]) {
  FloatVector v[8];
  loadEight(y, stride, v);
  FloatVector secondLevelApproximation;
  biorInverseButterfly(v, levels, o, secondLevelApproximation, Splat());
}

void biorForward2d(const float* in, float* out, float* scratch, int levels) {
  const std::size_t lanes = hn::Lanes(FloatTag());
  FloatVector o[8];
  for (int b = 0; b < 8; ++b) {
    biorForwardKernel(in + 8 * b * lanes, lanes, levels, o);
    storeEight(o, scratch + 8 * b * lanes, lanes);
  }
  for (int a = 0; a < 8; ++a) {
    biorForwardKernel(scratch + a * lanes, 8 * lanes, levels, o);
    storeEight(o, out + a * lanes, 8 * lanes);
  }
}

void biorInverse2d(const float* in, float* out, float* scratch, int levels) {
  const std::size_t lanes = hn::Lanes(FloatTag());
  FloatVector o[8];
  for (int a = 0; a < 8; ++a) {
    biorInverseKernel(in + a * lanes, 8 * lanes, levels, o);
    storeEight(o, scratch + a * lanes, 8 * lanes);
  }
  for (int b = 0; b < 8; ++b) {
    biorInverseKernel(scratch + 8 * b * lanes, lanes, levels, o);
    storeEight(o, out + 8 * b * lanes, lanes);
  }
}

}  // namespace
}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
