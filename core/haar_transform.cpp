#include "core/haar_transform.h"

namespace quorvel {
namespace {

// f_l = 2^(-l/2): the factor of level l (l = 1 the finest).
constexpr float kLevelFactor[6] = {1.0f, 0.70710677f, 0.5f, 0.35355338f, 0.25f, 0.17677669f};

int log2OfPowerOfTwo(int n) {
  int levels = 0;
  while ((1 << levels) < n) ++levels;
  return levels;
}

// Pairwise tree of unscaled sums; every coefficient is multiplied once, by
// the factor of its level. Valid for n = 2 ... 32; output may alias input.
void haarForwardUpTo32(const float* x, int n, float* y) {
  float sums[32];
  float details[32];
  sums[0] = x[0];
  for (int s = 1; s < n; ++s) sums[s] = x[s];
  int level = 1;
  for (int width = n / 2; width >= 1; width /= 2, ++level) {
    for (int i = 0; i < width; ++i) {
      const float a = sums[2 * i];
      const float b = sums[2 * i + 1];
      details[width + i] = (a - b) * kLevelFactor[level];
      sums[i] = a + b;
    }
  }
  const int levels = level - 1;
  y[0] = sums[0] * kLevelFactor[levels];
  for (int s = 1; s < n; ++s) y[s] = details[s];
}

}  // namespace

void haarForward(float* input, int n, float* output) {
  if (n == 1) {
    output[0] = input[0];
    return;
  }
  if (n <= 32) {
    haarForwardUpTo32(input, n, output);
    return;
  }
  // Above 32 values: one level scaled by f1 at a time, until 32 remain.
  const float* v = input;
  for (int m = n; m > 32; m /= 2) {
    for (int j = 0; j < m / 2; ++j) {
      const float a = v[2 * j];
      const float b = v[2 * j + 1];
      output[j] = (a + b) * kLevelFactor[1];
      input[j] = (a - b) * kLevelFactor[1];
    }
    for (int j = 0; j < m / 2; ++j) output[m / 2 + j] = input[j];
    v = output;
  }
  haarForwardUpTo32(output, 32, output);
}

void haarInverse(float* input, int n, float* output) {
  if (n == 1) {
    output[0] = input[0];
    return;
  }
  if (n == 2) {
    output[0] = (input[0] + input[1]) * kLevelFactor[1];
    output[1] = (input[0] - input[1]) * kLevelFactor[1];
    return;
  }
  if (n <= 32) {
    const int levels = log2OfPowerOfTwo(n);
    input[0] = input[0] * kLevelFactor[levels];
    input[1] = input[1] * kLevelFactor[levels];
    for (int j = 1; j < levels; ++j) {
      for (int s = 1 << j; s < (2 << j); ++s) input[s] = input[s] * kLevelFactor[levels - j];
    }
    // Unscaled synthesis butterflies; c grows from 1 to n values.
    float c[32];
    float next[32];
    c[0] = input[0];
    for (int m = 1; m <= n / 2; m *= 2) {
      for (int i = 0; i < m; ++i) {
        next[2 * i] = c[i] + input[m + i];
        next[2 * i + 1] = c[i] - input[m + i];
      }
      for (int i = 0; i < 2 * m; ++i) c[i] = next[i];
    }
    for (int s = 0; s < n; ++s) output[s] = c[s];
    return;
  }
  // Above 32 values: level by level, scaled by f1 at every level.
  for (int s = 0; s < n; ++s) output[s] = input[s];
  for (int b = 1; b <= n / 2; b *= 2) {
    for (int i = 0; i < b; ++i) {
      input[2 * i] = (output[i] + output[b + i]) * kLevelFactor[1];
      input[2 * i + 1] = (output[i] - output[b + i]) * kLevelFactor[1];
    }
    for (int i = 0; i < 2 * b; ++i) output[i] = input[i];
  }
}

}  // namespace quorvel
