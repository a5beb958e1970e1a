// The eight-point DCT butterflies, written once for the scalar transform
// (dct8x8.cpp, the static target) and the vector kernels (each target):
// included after hwy/highway.h. V is float or a vector of floats whose
// operators act lane by lane; constant(c) gives the single c as a V. Every
// lane does exactly the scalar operations in the same order.

#if defined(QUORVEL_CORE_DCT8_BUTTERFLIES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QUORVEL_CORE_DCT8_BUTTERFLIES_INL_H_
#undef QUORVEL_CORE_DCT8_BUTTERFLIES_INL_H_
#else
#define QUORVEL_CORE_DCT8_BUTTERFLIES_INL_H_
#endif

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace quorvel::HWY_NAMESPACE {

inline constexpr float kDctC4 = 0.70710677f;  // cos(π/4)
inline constexpr float kDctC1 = 0.98078525f;  // cos(π/16)
inline constexpr float kDctS1 = 0.19509032f;  // sin(π/16)
inline constexpr float kDctC3 = 0.8314696f;   // cos(3π/16)
inline constexpr float kDctS3 = 0.55557024f;  // sin(3π/16)
inline constexpr float kDctC8 = 0.9238795f;   // cos(π/8)
inline constexpr float kDctS8 = 0.38268343f;  // sin(π/8)

// Second-pass scales: the first pass leaves every value at twice its
// orthonormal size, the butterfly doubles it again (or √8 for K0, K4).
inline constexpr float kDctQuarter = 0.25f;
inline constexpr float kDctQuarterC4 = 0.17677669f;

// Eight-point forward butterfly. K0 and K4 come out √8 times, the others
// twice, their orthonormal values.
template <typename V, typename Constant>
HWY_INLINE void dctForwardButterfly(const V (&x)[8], V (&k)[8], Constant constant) {
  const V s07 = x[0] + x[7];
  const V d07 = x[0] - x[7];
  const V s16 = x[1] + x[6];
  const V d16 = x[1] - x[6];
  const V s25 = x[2] + x[5];
  const V d25 = x[2] - x[5];
  const V s34 = x[3] + x[4];
  const V d34 = x[3] - x[4];

  const V a = s07 + s34;
  const V b = s16 + s25;
  const V e0 = s07 - s34;
  const V e1 = s16 - s25;
  k[0] = a + b;
  k[4] = a - b;
  k[2] = e0 * constant(kDctC8) + e1 * constant(kDctS8);
  k[6] = e0 * constant(kDctS8) - e1 * constant(kDctC8);

  const V p = (d16 + d25) * constant(kDctC4);
  const V m = (d16 - d25) * constant(kDctC4);
  const V q0 = d07 + p;
  const V q3 = d07 - p;
  const V q1 = d34 + m;
  const V q2 = d34 - m;
  k[1] = q0 * constant(kDctC1) + q1 * constant(kDctS1);
  k[7] = q0 * constant(kDctS1) - q1 * constant(kDctC1);
  k[3] = q3 * constant(kDctC3) - q2 * constant(kDctS3);
  k[5] = q3 * constant(kDctS3) + q2 * constant(kDctC3);
}

// Eight-point inverse butterfly; the outputs are twice the orthonormal
// DCT-III.
template <typename V, typename Constant>
HWY_INLINE void dctInverseButterfly(const V (&y)[8], V (&w)[8], Constant constant) {
  const V o0 = y[1] * constant(kDctS1) - y[7] * constant(kDctC1);
  const V o1 = y[5] * constant(kDctC3) - y[3] * constant(kDctS3);
  const V o2 = y[3] * constant(kDctC3) + y[5] * constant(kDctS3);
  const V o3 = y[7] * constant(kDctS1) + y[1] * constant(kDctC1);

  const V z0 = (y[0] + y[4]) * constant(kDctC4);
  const V z1 = (y[0] - y[4]) * constant(kDctC4);
  const V e0 = y[6] * constant(kDctS8) + y[2] * constant(kDctC8);
  const V e1 = y[2] * constant(kDctS8) - y[6] * constant(kDctC8);

  const V bigP = o1 + o0;
  const V bigQ = o0 - o1;
  const V bigR = o3 - o2;
  const V bigT = o3 + o2;
  const V u = (bigR + bigQ) * constant(kDctC4);
  const V v = (bigR - bigQ) * constant(kDctC4);

  const V g = z1 + e1;
  const V h = z1 - e1;
  const V i = z0 + e0;
  const V j = z0 - e0;

  w[0] = i + bigT;
  w[1] = u + g;
  w[2] = v + h;
  w[3] = j + bigP;
  w[4] = j - bigP;
  w[5] = h - v;
  w[6] = g - u;
  w[7] = i - bigT;
}

}  // namespace quorvel::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
