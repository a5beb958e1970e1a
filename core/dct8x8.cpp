/*
 * Turns 8x8 blocks of floats into DCT coefficients and back, in two passes of an eight-point
 * butterfly: along each run of eight consecutive values, then across the runs with stride 8. The
 * kernels gather their inputs into a local array, so the second pass can work in place on the
 * output. The butterflies leave their results enlarged, and the two transforms remove that
 * scaling.
 */
#include "core/dct8x8.h"

#include <cmath>
#include <numbers>

#include "hwy/highway.h"
#include "core/dct8_butterflies-inl.h"

namespace quorvel {
namespace {

// The butterflies' static-target instance, on single values.
namespace butterflies = quorvel::HWY_NAMESPACE;
using butterflies::kDctC4;
using butterflies::kDctQuarter;
using butterflies::kDctQuarterC4;

// The butterflies' constants as they are.
struct Single {
  float operator()(float value) const { return value; }
};

// Eight-point forward kernel on x[0], x[stride], ... x[7·stride].
void forwardKernel(const float* x, int stride, float (&k)[8]) {
  float v[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = x[i * stride];
  butterflies::dctForwardButterfly(v, k, Single());
}

// Eight-point inverse kernel on y[0], y[stride], ... y[7·stride].
void inverseKernel(const float* y, int stride, float (&w)[8]) {
  float v[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) v[i] = y[i * stride];
  butterflies::dctInverseButterfly(v, w, Single());
}

}  // namespace

void dct8x8Forward(const float* block, float* spectrum) {
  float k[8];
  for (int b = 0; b < 8; ++b) {
    forwardKernel(block + 8 * b, 1, k);
    float* out = spectrum + 8 * b;
    // Brings k[0] from √8 to 2 times its orthonormal size, level with the unscaled outputs; a
    // block of ones gives 8 * 0.7071 = 5.657 here.
    out[0] = k[0] * kDctC4;
    out[1] = k[1];
    out[2] = k[2];
    out[3] = k[3];
    out[4] = k[4] * kDctC4;
    out[5] = k[5];
    out[6] = k[6];
    out[7] = k[7];
  }
  // The kernel reads all eight values before anything is written back.
  for (int a = 0; a < 8; ++a) {
    forwardKernel(spectrum + a, 8, k);
    float* out = spectrum + a;
    // Undoes 2 * √8 = 5.657 at once, so the block of ones ends as 45.25 * 0.1768 = 8.
    out[0] = k[0] * kDctQuarterC4;
    out[8] = k[1] * kDctQuarter;
    out[16] = k[2] * kDctQuarter;
    out[24] = k[3] * kDctQuarter;
    out[32] = k[4] * kDctQuarterC4;
    out[40] = k[5] * kDctQuarter;
    out[48] = k[6] * kDctQuarter;
    out[56] = k[7] * kDctQuarter;
  }
}

void dct8x8Inverse(const float* spectrum, float* block) {
  float w[8];
  for (int b = 0; b < 8; ++b) {
    inverseKernel(spectrum + 8 * b, 1, w);
    for (int i = 0; i < 8; ++i) block[8 * b + i] = w[i];
  }
  for (int a = 0; a < 8; ++a) {
    inverseKernel(block + a, 8, w);
    // Each inverse pass doubles the values and the first stays unscaled, so one factor of 1/4 here
    // settles both.
    for (int i = 0; i < 8; ++i) block[a + 8 * i] = w[i] * kDctQuarter;
  }
}

std::array<float, 64> dctMatrix8() {
  std::array<float, 64> d{};
  for (int k = 0; k < 8; ++k) {
    const double ck = k == 0 ? std::sqrt(1.0 / 8.0) : 0.5;
    for (int n = 0; n < 8; ++n) {
      d[k + 8 * n] = static_cast<float>(ck * std::cos(std::numbers::pi * (2 * n + 1) * k / 16.0));
    }
  }
  return d;
}

}  // namespace quorvel
