// The fast 8x8 DCT on blocks in vector lanes, lane by lane the scalar
// transform of dct8x8.cpp (its butterflies, its pass order and scaling).
// Included by the kernel files once per target after hwy/highway.h.

#if defined(QUORVEL_CORE_DCT8_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORVEL_CORE_DCT8_LANES_INL_H_
#undef QUORVEL_CORE_DCT8_LANES_INL_H_
#else
#define QUORVEL_CORE_DCT8_LANES_INL_H_
#endif

#include <cstddef>

#include "core/dct8_butterflies-inl.h"
#include "core/lane_blocks-inl.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {
// Internal to the kernel file that includes it, as if written there.
namespace {

HWY_INLINE void dctForwardKernel(const float* x, std::size_t stride, FloatVector (&k)[8]) {
  FloatVector v[8];
  loadEight(x, stride, v);
  dctForwardButterfly(v, k, Splat());
}

HWY_INLINE void dctInverseKernel(const float* y, std::size_t stride, FloatVector (&w)[8]) {
  FloatVector v[8];
  loadEight(y, stride, v);
  dctInverseButterfly(v, w, Splat());
}

// The 2-D transforms on lane-interleaved blocks (value q of lane l at
// q*L + l), each in the pass order and with the scaling of its scalar form.
// `in` and `out` are distinct; `scratch` holds one lane block.

void dctForward2d(const float* in, float* out) {
  const std::size_t lanes = hn::Lanes(FloatTag());
  FloatVector k[8];
  for (int b = 0; b < 8; ++b) {
    dctForwardKernel(in + 8 * b * lanes, lanes, k);
    k[0] = k[0] * splat(kDctC4);
    k[4] = k[4] * splat(kDctC4);
    storeEight(k, out + 8 * b * lanes, lanes);
  }
  for (int a = 0; a < 8; ++a) {
    dctForwardKernel(out + a * lanes, 8 * lanes, k);
    k[0] = k[0] * splat(kDctQuarterC4);
    k[4] = k[4] * splat(kDctQuarterC4);
    for (int i : {1, 2, 3, 5, 6, 7}) k[i] = k[i] * splat(kDctQuarter);
    storeEight(k, out + a * lanes, 8 * lanes);
  }
}

void dctInverse2d(const float* in, float* out) {
  const std::size_t lanes = hn::Lanes(FloatTag());
  FloatVector w[8];
  for (int b = 0; b < 8; ++b) {
    dctInverseKernel(in + 8 * b * lanes, lanes, w);
    storeEight(w, out + 8 * b * lanes, lanes);
  }
  for (int a = 0; a < 8; ++a) {
    dctInverseKernel(out + a * lanes, 8 * lanes, w);
    for (FloatVector& value : w) value = value * splat(kDctQuarter);
    storeEight(w, out + a * lanes, 8 * lanes);
  }
}

}  // namespace
}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
