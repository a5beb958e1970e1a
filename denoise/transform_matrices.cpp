/*
 * Computes the transform matrices and the window from their formulas, afresh on each call. The
 * three transforms are orthonormal up to rounding, so the transpose of each is its inverse. Sizes
 * must be positive.
 */
#include "denoise/transform_matrices.h"

#include <cmath>
#include <numbers>

namespace quorvel {
namespace {

// Modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  const double quarterSquare = x * x / 4.0;
  for (int k = 1; k < 200; ++k) {
    // Each term comes from the one before by the factor (x / 2)^2 / k^2, so no factorial is formed
    // that could overflow.
    term *= quarterSquare / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    // A term this small no longer changes the sum in double precision.
    if (term < sum * 1e-17) break;
  }
  return sum;
}

}  // namespace

std::vector<float> dctMatrix(int size) {
  std::vector<float> matrix(static_cast<std::size_t>(size) * size);
  for (int k = 0; k < size; ++k) {
    // Before scaling, the constant row has the squared length size and the cosine rows size / 2,
    // hence the smaller factor for row 0.
    const double scale = k == 0 ? std::sqrt(1.0 / size) : std::sqrt(2.0 / size);
    for (int n = 0; n < size; ++n) {
      matrix[k + static_cast<std::size_t>(size) * n] =
          static_cast<float>(scale * std::cos(std::numbers::pi * (2.0 * n + 1.0) * k / (2.0 * size)));
    }
  }
  return matrix;
}

std::vector<float> haarMatrix(int size) {
  std::vector<double> rows(static_cast<std::size_t>(size) * size, 0.0);
  auto at = [&](int k, int n) -> double& { return rows[k + static_cast<std::size_t>(size) * n]; };
  for (int n = 0; n < size; ++n) at(0, n) = 1.0 / std::sqrt(static_cast<double>(size));
  // Row 2^j + i: block i of width w = size / 2^j, +1 on its first half, -1 on its second, over sqrt(w).
  for (int levelStart = 1; levelStart < size; levelStart *= 2) {
    const int width = size / levelStart;
    for (int i = 0; i < levelStart; ++i) {
      for (int n = 0; n < width; ++n) {
        // For size 8, levelStart 2 and i = 1, the width is 4: row 3 gets 0.5, 0.5, -0.5, -0.5 in
        // columns 4 to 7.
        at(levelStart + i, i * width + n) = (n < width / 2 ? 1.0 : -1.0) / std::sqrt(static_cast<double>(width));
      }
    }
  }
  std::vector<float> matrix(rows.size());
  for (std::size_t t = 0; t < rows.size(); ++t) matrix[t] = static_cast<float>(rows[t]);
  return matrix;
}

std::vector<float> identityMatrix(int size) {
  std::vector<float> matrix(static_cast<std::size_t>(size) * size, 0.0f);
  for (int k = 0; k < size; ++k) matrix[k + static_cast<std::size_t>(size) * k] = 1.0f;
  return matrix;
}

std::vector<double> kaiserWindow(int size, double beta) {
  std::vector<double> line(size, 1.0);
  if (size > 1) {
    for (int n = 0; n < size; ++n) {
      // Runs from -1 to 1 across the window, so the weight is 1 / I0(beta) at both ends. Size 1
      // keeps its weight of 1, as size - 1 would divide by zero.
      const double ratio = 2.0 * n / (size - 1) - 1.0;
      line[n] = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / besselI0(beta);
    }
  }
  std::vector<double> window(static_cast<std::size_t>(size) * size);
  for (int p = 0; p < size; ++p) {
    for (int q = 0; q < size; ++q) window[p * static_cast<std::size_t>(size) + q] = line[p] * line[q];
  }
  return window;
}

}  // namespace quorvel
