#include "core/dct8x8.h"

#include <cmath>
#include <numbers>

namespace quorvel {
namespace {

inline constexpr float kC4 = 0.70710677f;  // cos(π/4)
inline constexpr float kC1 = 0.98078525f;  // cos(π/16)
inline constexpr float kS1 = 0.19509032f;  // sin(π/16)
inline constexpr float kC3 = 0.8314696f;   // cos(3π/16)
inline constexpr float kS3 = 0.55557024f;  // sin(3π/16)
inline constexpr float kC8 = 0.9238795f;   // cos(π/8)
inline constexpr float kS8 = 0.38268343f;  // sin(π/8)

// Second-pass scales: the first pass leaves every value at twice its
// orthonormal size, the kernel doubles it again (or √8 for K0, K4).
inline constexpr float kQuarter = 0.25f;
inline constexpr float kQuarterC4 = 0.17677669f;

// Eight-point forward kernel on x[0], x[stride], ... x[7·stride]. K0 and K4
// come out √8 times, the others twice, their orthonormal values.
void forwardKernel(const float* x, int stride, float* k) {
  const float x0 = x[0];
  const float x1 = x[stride];
  const float x2 = x[2 * stride];
  const float x3 = x[3 * stride];
  const float x4 = x[4 * stride];
  const float x5 = x[5 * stride];
  const float x6 = x[6 * stride];
  const float x7 = x[7 * stride];

  const float s07 = x0 + x7;
  const float d07 = x0 - x7;
  const float s16 = x1 + x6;
  const float d16 = x1 - x6;
  const float s25 = x2 + x5;
  const float d25 = x2 - x5;
  const float s34 = x3 + x4;
  const float d34 = x3 - x4;

  const float a = s07 + s34;
  const float b = s16 + s25;
  const float e0 = s07 - s34;
  const float e1 = s16 - s25;
  k[0] = a + b;
  k[4] = a - b;
  k[2] = e0 * kC8 + e1 * kS8;
  k[6] = e0 * kS8 - e1 * kC8;

  const float p = (d16 + d25) * kC4;
  const float m = (d16 - d25) * kC4;
  const float q0 = d07 + p;
  const float q3 = d07 - p;
  const float q1 = d34 + m;
  const float q2 = d34 - m;
  k[1] = q0 * kC1 + q1 * kS1;
  k[7] = q0 * kS1 - q1 * kC1;
  k[3] = q3 * kC3 - q2 * kS3;
  k[5] = q3 * kS3 + q2 * kC3;
}

// Eight-point inverse kernel; the outputs are twice the orthonormal DCT-III.
void inverseKernel(const float* y, int stride, float* w) {
  const float y0 = y[0];
  const float y1 = y[stride];
  const float y2 = y[2 * stride];
  const float y3 = y[3 * stride];
  const float y4 = y[4 * stride];
  const float y5 = y[5 * stride];
  const float y6 = y[6 * stride];
  const float y7 = y[7 * stride];

  const float o0 = y1 * kS1 - y7 * kC1;
  const float o1 = y5 * kC3 - y3 * kS3;
  const float o2 = y3 * kC3 + y5 * kS3;
  const float o3 = y7 * kS1 + y1 * kC1;

  const float z0 = (y0 + y4) * kC4;
  const float z1 = (y0 - y4) * kC4;
  const float e0 = y6 * kS8 + y2 * kC8;
  const float e1 = y2 * kS8 - y6 * kC8;

  const float bigP = o1 + o0;
  const float bigQ = o0 - o1;
  const float bigR = o3 - o2;
  const float bigT = o3 + o2;
  const float u = (bigR + bigQ) * kC4;
  const float v = (bigR - bigQ) * kC4;

  const float g = z1 + e1;
  const float h = z1 - e1;
  const float i = z0 + e0;
  const float j = z0 - e0;

  w[0] = i + bigT;
  w[1] = u + g;
  w[2] = v + h;
  w[3] = j + bigP;
  w[4] = j - bigP;
  w[5] = h - v;
  w[6] = g - u;
  w[7] = i - bigT;
}

}  // namespace

void dct8x8Forward(const float* block, float* spectrum) {
  float k[8];
  for (int b = 0; b < 8; ++b) {
    forwardKernel(block + 8 * b, 1, k);
    float* out = spectrum + 8 * b;
    out[0] = k[0] * kC4;
    out[1] = k[1];
    out[2] = k[2];
    out[3] = k[3];
    out[4] = k[4] * kC4;
    out[5] = k[5];
    out[6] = k[6];
    out[7] = k[7];
  }
  // The kernel reads all eight values before anything is written back.
  for (int a = 0; a < 8; ++a) {
    forwardKernel(spectrum + a, 8, k);
    float* out = spectrum + a;
    out[0] = k[0] * kQuarterC4;
    out[8] = k[1] * kQuarter;
    out[16] = k[2] * kQuarter;
    out[24] = k[3] * kQuarter;
    out[32] = k[4] * kQuarterC4;
    out[40] = k[5] * kQuarter;
    out[48] = k[6] * kQuarter;
    out[56] = k[7] * kQuarter;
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
    for (int i = 0; i < 8; ++i) block[a + 8 * i] = w[i] * kQuarter;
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
