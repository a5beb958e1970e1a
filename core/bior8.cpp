#include "core/bior8.h"

#include <cmath>

namespace quorvel {
namespace {

// b = √2·11/128 is the tap next to the central pair of the low-pass filter;
// ν = √(1 + 4b²) is the length of a first-level low-pass row.
inline constexpr float kCA = 0.48585334f;   // 1/(2ν)
inline constexpr float kCB = 0.08350605f;   // b/(√2·ν)
inline constexpr float kC1 = 0.70710677f;   // 1/√2
inline constexpr float kCC = 0.7276957f;    // ν/√2
inline constexpr float kCD = 0.121533975f;  // b

// Analysis low-pass filter, taps at offsets -4 ... 5 from sample 2k, in units
// of √2/256. Symmetric about offset 1/2.
constexpr double kLowPassTaps[10] = {3, -3, -22, 22, 128, 128, 22, -22, -3, 3};

// One level of the periodic analysis on len samples: len/2 approximations and
// len/2 details (s[2k] − s[2k+1])/√2.
void analysisStep(const double* s, int len, double* approx, double* detail) {
  const double unit = std::sqrt(2.0) / 256.0;
  for (int k = 0; k < len / 2; ++k) {
    double sum = 0.0;
    for (int j = -4; j <= 5; ++j) {
      const int n = ((2 * k + j) % len + len) % len;
      sum += kLowPassTaps[j + 4] * unit * s[n];
    }
    approx[k] = sum;
    detail[k] = (s[2 * k] - s[2 * k + 1]) / std::sqrt(2.0);
  }
}

// Column n of the unnormalised matrix is the transform of the unit impulse at
// n; coefficients coarse to fine: approximations, then details from the
// coarsest level down. Rows are then scaled to unit length.
std::array<float, 64> analysisMatrix(int levels) {
  double w[64];
  for (int n = 0; n < 8; ++n) {
    double signal[8] = {};
    signal[n] = 1.0;
    double coeffs[8];
    int len = 8;
    for (int level = 0; level < levels; ++level) {
      double approx[4];
      double detail[4];
      analysisStep(signal, len, approx, detail);
      // Details of this level occupy coefficients len/2 ... len-1.
      for (int k = 0; k < len / 2; ++k) coeffs[len / 2 + k] = detail[k];
      for (int k = 0; k < len / 2; ++k) signal[k] = approx[k];
      len /= 2;
    }
    for (int k = 0; k < len; ++k) coeffs[k] = signal[k];
    for (int k = 0; k < 8; ++k) w[k + 8 * n] = coeffs[k];
  }
  std::array<float, 64> result{};
  for (int k = 0; k < 8; ++k) {
    double norm2 = 0.0;
    for (int n = 0; n < 8; ++n) norm2 += w[k + 8 * n] * w[k + 8 * n];
    const double norm = std::sqrt(norm2);
    for (int n = 0; n < 8; ++n) result[k + 8 * n] = static_cast<float>(w[k + 8 * n] / norm);
  }
  return result;
}

}  // namespace

void bior8Forward(const float* input, float* output, int stride, int levels) {
  const float x0 = input[0];
  const float x1 = input[stride];
  const float x2 = input[2 * stride];
  const float x3 = input[3 * stride];
  const float x4 = input[4 * stride];
  const float x5 = input[5 * stride];
  const float x6 = input[6 * stride];
  const float x7 = input[7 * stride];

  // First-level approximations, periodic: each is the unit-length low-pass
  // row divided by √2, so that sums and differences of pairs stay unit length.
  const float p0 = (((x2 + x7) - x6) - x3) * kCB + (x0 + x1) * kCA;
  const float p1 = (((x4 + x1) - x0) - x5) * kCB + (x2 + x3) * kCA;
  const float p2 = (((x6 + x3) - x2) - x7) * kCB + (x4 + x5) * kCA;
  const float p3 = (((x0 + x5) - x4) - x1) * kCB + (x6 + x7) * kCA;

  output[4 * stride] = (x0 - x1) * kC1;
  output[5 * stride] = (x2 - x3) * kC1;
  output[6 * stride] = (x4 - x5) * kC1;
  output[7 * stride] = (x6 - x7) * kC1;

  output[2 * stride] = p0 - p1;
  output[3 * stride] = p2 - p3;

  if (levels == 3) {
    const float a = (p0 + p1) * kC1;
    const float b = (p2 + p3) * kC1;
    output[0] = a + b;
    output[stride] = b - a;
  } else {
    output[0] = p0 + p1;
    output[stride] = p2 + p3;
  }
}

void bior8Inverse(float* input, float* output, int stride, int levels) {
  const float y0 = input[0];
  const float y1 = input[stride];
  const float y2 = input[2 * stride];
  const float y3 = input[3 * stride];
  const float y4 = input[4 * stride];
  const float y5 = input[5 * stride];
  const float y6 = input[6 * stride];
  const float y7 = input[7 * stride];

  float a0 = y0;
  float a1 = y1;
  if (levels == 3) {
    a1 = (y0 + y1) * kC1;
    a0 = (y0 - y1) * kC1;
    input[0] = a0;
  }

  const float s02 = (a0 + y2) * kCC;
  const float d02 = (a0 - y2) * kCC;
  const float s13 = (a1 + y3) * kCC;
  const float d13 = (a1 - y3) * kCC;
  const float e0 = (y4 - y6) * kCD;
  const float e1 = (y7 - y5) * kCD;

  output[0] = (s02 + y4) * kC1 + e1;
  output[stride] = (s02 - y4) * kC1 + e1;
  output[2 * stride] = (d02 + y5) * kC1 + e0;
  output[3 * stride] = (d02 - y5) * kC1 + e0;
  output[4 * stride] = (s13 + y6) * kC1 - e1;
  output[5 * stride] = (s13 - y6) * kC1 - e1;
  output[6 * stride] = (d13 + y7) * kC1 - e0;
  output[7 * stride] = (d13 - y7) * kC1 - e0;
}

void bior8x8Forward(const float* block, float* spectrum, float* scratch, int levels) {
  for (int b = 0; b < 8; ++b) bior8Forward(block + 8 * b, scratch + 8 * b, 1, levels);
  for (int a = 0; a < 8; ++a) bior8Forward(scratch + a, spectrum + a, 8, levels);
}

// Reverse order of the forward passes: across first, then the runs.
void bior8x8Inverse(float* spectrum, float* block, float* scratch, int levels) {
  for (int a = 0; a < 8; ++a) bior8Inverse(spectrum + a, scratch + a, 8, levels);
  for (int b = 0; b < 8; ++b) bior8Inverse(scratch + 8 * b, block + 8 * b, 1, levels);
}

std::array<float, 64> biorTwoLevelMatrix() { return analysisMatrix(2); }

std::array<float, 64> biorThreeLevelMatrix() { return analysisMatrix(3); }

}  // namespace quorvel
