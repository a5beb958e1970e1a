#pragma once

#include <cstddef>

#include "core/block_size.h"

namespace quorvel {

// The block vector holds pixel (r + u, c + v) at u*N1 + v and is read as a
// column-major N1 x N1 matrix X; matrices A and B are column-major as stored.
// Every product and partial sum is single precision, each sum starting with
// its l = 0 product; lanes of the loops below run across independent sums.

// Spectrum S = A*X*A^T into `spectrum`; T = A*X goes through `scratch`.
template <int kBlockSize>
inline void computeBlockSpectrum(const float* block, const float* forwardMatrix, int runtimeBlockSize,
                                 float* scratch, float* spectrum) {
  const int n1 = blockSizeOf<kBlockSize>(runtimeBlockSize);
  // T(a, b) = sum_l A(a, l) X(l, b)
  for (int b = 0; b < n1; ++b) {
    float* t = scratch + b * n1;
    const float* x = block + b * n1;
    for (int a = 0; a < n1; ++a) t[a] = forwardMatrix[a] * x[0];
    for (int l = 1; l < n1; ++l) {
      const float* column = forwardMatrix + l * n1;
      for (int a = 0; a < n1; ++a) t[a] = t[a] + column[a] * x[l];
    }
  }
  // S(a, b) = sum_l T(a, l) A(b, l)
  for (int b = 0; b < n1; ++b) {
    float* s = spectrum + b * n1;
    for (int a = 0; a < n1; ++a) s[a] = scratch[a] * forwardMatrix[b];
    for (int l = 1; l < n1; ++l) {
      const float* t = scratch + l * n1;
      const float weight = forwardMatrix[b + l * n1];
      for (int a = 0; a < n1; ++a) s[a] = s[a] + t[a] * weight;
    }
  }
}

// Block Z = B^T*(Y*B), stored column-major, which is the block vector order.
template <int kBlockSize>
inline void inverseBlockSpectrum(const float* spectrum, const float* inverseMatrix, int runtimeBlockSize,
                                 float* scratch, float* block) {
  const int n1 = blockSizeOf<kBlockSize>(runtimeBlockSize);
  // T(a, b) = sum_l Y(a, l) B(l, b)
  for (int b = 0; b < n1; ++b) {
    float* t = scratch + b * n1;
    const float* column = inverseMatrix + b * n1;
    for (int a = 0; a < n1; ++a) t[a] = spectrum[a] * column[0];
    for (int l = 1; l < n1; ++l) {
      const float* y = spectrum + l * n1;
      for (int a = 0; a < n1; ++a) t[a] = t[a] + y[a] * column[l];
    }
  }
  // Z(a, b) = sum_l B(l, a) T(l, b)
  for (int b = 0; b < n1; ++b) {
    const float* t = scratch + b * n1;
    for (int a = 0; a < n1; ++a) {
      const float* column = inverseMatrix + a * n1;
      float sum = column[0] * t[0];
      for (int l = 1; l < n1; ++l) sum = sum + column[l] * t[l];
      block[a + b * n1] = sum;
    }
  }
}

// Reads block (r, c) of a double plane, rounded to single, and removes its
// mean. The sum runs in double over rows, then columns, as the pixels are
// read; the mean is (single sum) / (single N1^2).
template <int kBlockSize>
inline float readBlockRemovingMean(const double* plane, std::ptrdiff_t rows, int r, int c, int runtimeBlockSize,
                                   float* block) {
  const int n1 = blockSizeOf<kBlockSize>(runtimeBlockSize);
  double sum = 0.0;
  for (int u = 0; u < n1; ++u) {
    const double* pixel = plane + (r + u) + rows * c;
    for (int v = 0; v < n1; ++v) {
      const double value = pixel[rows * v];
      block[u * n1 + v] = static_cast<float>(value);
      sum += value;
    }
  }
  const float mean = static_cast<float>(sum) / static_cast<float>(n1 * n1);
  for (int q = 0; q < n1 * n1; ++q) block[q] = block[q] - mean;
  return mean;
}

// Reads block (r, c) of a plane as it is (double values rounded to single).
template <int kBlockSize, typename Sample>
inline void readBlock(const Sample* plane, std::ptrdiff_t rows, int r, int c, int runtimeBlockSize, float* block) {
  const int n1 = blockSizeOf<kBlockSize>(runtimeBlockSize);
  for (int u = 0; u < n1; ++u) {
    const Sample* pixel = plane + (r + u) + rows * c;
    for (int v = 0; v < n1; ++v) block[u * n1 + v] = static_cast<float>(pixel[rows * v]);
  }
}

}  // namespace quorvel
