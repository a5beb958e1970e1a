#include "core/bior8.h"

#include <cmath>

#include "hwy/highway.h"
#include "core/bior8_butterflies-inl.h"

namespace quorvel {
namespace {

// The butterflies' static-target instance, on single values; their
// constants come from b = √2·11/128, the tap next to the central pair of the
// low-pass filter, and ν = √(1 + 4b²), the length of a first-level low-pass
// row.
namespace butterflies = quorvel::HWY_NAMESPACE;

// The butterflies' constants as they are.
struct Single {
  float operator()(float value) const { return value; }
};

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
  float x[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) x[i] = input[i * stride];
  float o[8];
  butterflies::biorForwardButterfly(x, levels, o, Single());
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) output[i * stride] = o[i];
}

void bior8Inverse(float* input, float* output, int stride, int levels) {
  float y[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) y[i] = input[i * stride];
  float o[8];
  float a0;
  butterflies::biorInverseButterfly(y, levels, o, a0, Single());
  if (levels == 3) input[0] = a0;
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) output[i * stride] = o[i];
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
