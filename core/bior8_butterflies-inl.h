// The eight-point biorthogonal 1.5 steps, written once for the scalar
// transform (bior8.cpp, the static target) and the vector kernels (each
// target): included after hwy/highway.h. V is float or a vector of floats
// whose operators act lane by lane; constant(c) gives the single c as a V.

#if defined(QUORVEL_CORE_BIOR8_BUTTERFLIES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORVEL_CORE_BIOR8_BUTTERFLIES_INL_H_
#undef QUORVEL_CORE_BIOR8_BUTTERFLIES_INL_H_
#else
#define QUORVEL_CORE_BIOR8_BUTTERFLIES_INL_H_
#endif

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {

inline constexpr float kBiorCA = 0.48585334f;   // 1/(2ν)
inline constexpr float kBiorCB = 0.08350605f;   // b/(√2·ν)
inline constexpr float kBiorC1 = 0.70710677f;   // 1/√2
inline constexpr float kBiorCC = 0.7276957f;    // ν/√2
inline constexpr float kBiorCD = 0.121533975f;  // b

// Forward step of two or three levels, coefficient order coarse to fine.
template <typename V, typename Constant>
HWY_INLINE void biorForwardButterfly(const V (&x)[8], int levels, V (&o)[8], Constant constant) {
  // First-level approximations, periodic: each is the unit-length low-pass
  // row divided by √2, so that sums and differences of pairs stay unit length.
  const V p0 = (((x[2] + x[7]) - x[6]) - x[3]) * constant(kBiorCB) + (x[0] + x[1]) * constant(kBiorCA);
  const V p1 = (((x[4] + x[1]) - x[0]) - x[5]) * constant(kBiorCB) + (x[2] + x[3]) * constant(kBiorCA);
  const V p2 = (((x[6] + x[3]) - x[2]) - x[7]) * constant(kBiorCB) + (x[4] + x[5]) * constant(kBiorCA);
  const V p3 = (((x[0] + x[5]) - x[4]) - x[1]) * constant(kBiorCB) + (x[6] + x[7]) * constant(kBiorCA);
  o[4] = (x[0] - x[1]) * constant(kBiorC1);
  o[5] = (x[2] - x[3]) * constant(kBiorC1);
  o[6] = (x[4] - x[5]) * constant(kBiorC1);
  o[7] = (x[6] - x[7]) * constant(kBiorC1);
  o[2] = p0 - p1;
  o[3] = p2 - p3;
  if (levels == 3) {
    const V a = (p0 + p1) * constant(kBiorC1);
    const V b = (p2 + p3) * constant(kBiorC1);
    o[0] = a + b;
    o[1] = b - a;
  } else {
    o[0] = p0 + p1;
    o[1] = p2 + p3;
  }
}

// Inverse step. With three levels `a0` receives the second-level
// approximation the step starts from (the scalar form leaves it in its
// input, as it always has).
template <typename V, typename Constant>
HWY_INLINE void biorInverseButterfly(const V (&y)[8], int levels, V (&o)[8], V& a0, Constant constant) {
  a0 = y[0];
  V a1 = y[1];
  if (levels == 3) {
    a1 = (y[0] + y[1]) * constant(kBiorC1);
    a0 = (y[0] - y[1]) * constant(kBiorC1);
  }
  const V s02 = (a0 + y[2]) * constant(kBiorCC);
  const V d02 = (a0 - y[2]) * constant(kBiorCC);
  const V s13 = (a1 + y[3]) * constant(kBiorCC);
  const V d13 = (a1 - y[3]) * constant(kBiorCC);
  const V e0 = (y[4] - y[6]) * constant(kBiorCD);
  const V e1 = (y[7] - y[5]) * constant(kBiorCD);
  o[0] = (s02 + y[4]) * constant(kBiorC1) + e1;
  o[1] = (s02 - y[4]) * constant(kBiorC1) + e1;
  o[2] = (d02 + y[5]) * constant(kBiorC1) + e0;
  o[3] = (d02 - y[5]) * constant(kBiorC1) + e0;
  o[4] = (s13 + y[6]) * constant(kBiorC1) - e1;
  o[5] = (s13 - y[6]) * constant(kBiorC1) - e1;
  o[6] = (d13 + y[7]) * constant(kBiorC1) - e0;
  o[7] = (d13 - y[7]) * constant(kBiorC1) - e0;
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
