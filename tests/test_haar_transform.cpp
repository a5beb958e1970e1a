/*
 * Checks haarForward and haarInverse for sizes from 1 to 64: exact values for small groups, the
 * round trip, agreement with haarMatrix, the split at size 64, and which call overwrites its
 * input. The helpers forward and inverse wrap the pointer calls and take their vector by value, so
 * a transform that uses its input as scratch leaves the test's own data intact.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/haar_transform.h"
#include "denoise/transform_matrices.h"

namespace quorvel {
namespace {

std::vector<float> forward(std::vector<float> x) {
  std::vector<float> y(x.size());
  haarForward(x.data(), static_cast<int>(x.size()), y.data());
  return y;
}

std::vector<float> inverse(std::vector<float> y) {
  std::vector<float> x(y.size());
  haarInverse(y.data(), static_cast<int>(y.size()), x.data());
  return x;
}

std::vector<float> ramp(int n) {
  std::vector<float> x(n);
  for (int s = 0; s < n; ++s) x[s] = std::sin(0.7f * s + 0.3f) * (1.0f + 0.1f * s);
  return x;
}

TEST(HaarTransform, StatedValuesOfSmallGroups) {
  // A unit impulse touches one coefficient per level: 1/sqrt(8) = 0.3536 for the sum and the
  // coarsest difference, then 0.5 at index 2 and 0.7071 at index 4, where the four finest
  // differences start.
  EXPECT_EQ(forward({1, 0, 0, 0, 0, 0, 0, 0}),
            (std::vector<float>{0.35355338f, 0.35355338f, 0.5f, 0, 0.70710677f, 0, 0, 0}));
  EXPECT_EQ(forward(std::vector<float>(8, 1.0f)), (std::vector<float>{2.8284271f, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(inverse({0, 1, 0, 0}), (std::vector<float>{0.5f, 0.5f, -0.5f, -0.5f}));
  EXPECT_EQ(forward({0.25f}), std::vector<float>{0.25f});
  EXPECT_EQ(inverse({0.25f}), std::vector<float>{0.25f});
  EXPECT_EQ(forward({1.0f, 3.0f}), (std::vector<float>{4.0f * 0.70710677f, -2.0f * 0.70710677f}));
}

TEST(HaarTransform, RoundTripAndOrthonormalMatrixForEverySize) {
  for (int n = 1; n <= 64; n *= 2) {
    const std::vector<float> x = ramp(n);
    const std::vector<float> y = forward(x);
    const std::vector<float> back = inverse(y);
    const std::vector<float> h = haarMatrix(n);
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(back[i], x[i], 1e-5f) << "n " << n << " value " << i;
      double expected = 0.0;
      // The matrix is column-major: h[i + j * n] is row i, column j.
      for (int j = 0; j < n; ++j) expected += static_cast<double>(h[i + j * n]) * x[j];
      EXPECT_NEAR(y[i], expected, 1e-5) << "n " << n << " coefficient " << i;
    }
  }
}

TEST(HaarTransform, SixtyFourTakesOneScaledLevelThenTheThirtyTwoPointProcedure) {
  const std::vector<float> x = ramp(64);
  const std::vector<float> y = forward(x);
  std::vector<float> pairSums(32);
  for (int i = 0; i < 32; ++i) {
    // The finest differences fill the upper half of y. Exact equality pins the order of the float
    // operations, not just the formula.
    EXPECT_EQ(y[32 + i], (x[2 * i] - x[2 * i + 1]) * 0.70710677f);
    pairSums[i] = (x[2 * i] + x[2 * i + 1]) * 0.70710677f;
  }
  const std::vector<float> coarse = forward(pairSums);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(y[i], coarse[i]);
}

TEST(HaarTransform, WhichInputsServeAsScratch) {
  for (int n : {2, 8, 32}) {
    std::vector<float> x = ramp(n);
    const std::vector<float> copy = x;
    std::vector<float> y(n);
    haarForward(x.data(), n, y.data());
    EXPECT_EQ(x, copy) << "forward of " << n << " keeps its input";
  }
  std::vector<float> y = forward(ramp(8));
  const std::vector<float> coefficients = y;
  std::vector<float> x(8);
  haarInverse(y.data(), 8, x.data());
  // A caller that still needs its coefficients after the inverse must copy them first.
  EXPECT_NE(y, coefficients) << "inverse of 8 scales its input in place";
}

}  // namespace
}  // namespace quorvel
