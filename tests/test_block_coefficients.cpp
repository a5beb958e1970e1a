/*
 * Follows image blocks from a plane of doubles to a float spectrum, and in one test back to
 * pixels. A block is read with its mean removed, then transformed with a matrix the caller
 * supplies and a scratch buffer. Inputs with known answers pin down the mean, the memory layout
 * and the energy. The last test ties the fixed-size template to the one sized at run time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/block_coefficients.h"
#include "denoise/transform_matrices.h"

namespace quorvel {
namespace {

TEST(BlockSpectrum, ConstantBlockHasZeroSpectrumAndItsMean) {
  const int n1 = 4;
  const int rows = 6;
  std::vector<double> plane(rows * 6, 0.3);
  std::vector<float> block(16), scratch(16), spectrum(16);
  const float mean = readBlockRemovingMean<0>(plane.data(), rows, 1, 2, n1, block.data());
  // Multiplying and dividing by 16 only shift the exponent, so the expected mean is simply 0.3
  // rounded to float and can be compared exactly.
  EXPECT_EQ(mean, static_cast<float>(0.3 * 16) / 16.0f);
  const std::vector<float> dct = dctMatrix(n1);
  computeBlockSpectrum<0>(block.data(), dct.data(), n1, scratch.data(), spectrum.data());
  for (float s : spectrum) EXPECT_EQ(s, 0.0f);
}

TEST(BlockSpectrum, TransposedLayoutOfTheSpectrum) {
  // +1 at pixel (r, c + 1), -1 at pixel (r + 1, c), identity transform.
  const int n1 = 3;
  const int rows = 3;
  std::vector<double> plane(9, 0.0);
  // The plane is column-major, so pixel (r, c) sits at r + rows * c. The two values sum to zero,
  // so removing the mean leaves them unchanged.
  plane[0 + rows * 1] = 1.0;
  plane[1 + rows * 0] = -1.0;
  std::vector<float> block(9), scratch(9), spectrum(9);
  EXPECT_EQ(readBlockRemovingMean<0>(plane.data(), rows, 0, 0, n1, block.data()), 0.0f);
  const std::vector<float> identity = identityMatrix(n1);
  computeBlockSpectrum<0>(block.data(), identity.data(), n1, scratch.data(), spectrum.data());
  for (int p = 0; p < 9; ++p) {
    // Position 1 holds row 0, column 1, and position 3 holds row 1, column 0: the column index
    // runs fastest in the spectrum.
    const float expected = p == 1 ? 1.0f : (p == n1 ? -1.0f : 0.0f);
    EXPECT_EQ(spectrum[p], expected) << "position " << p;
  }
}

TEST(BlockSpectrum, OrthonormalTransformKeepsEnergyAndInvertsForEverySize) {
  for (int n1 : {1, 2, 5, 8, 12}) {
    const int rows = n1 + 3;
    std::vector<double> plane(rows * rows);
    for (std::size_t t = 0; t < plane.size(); ++t) plane[t] = 0.5 + 0.4 * std::sin(1.3 * t + 0.2 * (t % 7));
    std::vector<float> block(n1 * n1), scratch(n1 * n1), spectrum(n1 * n1), back(n1 * n1);
    readBlockRemovingMean<0>(plane.data(), rows, 2, 1, n1, block.data());
    const std::vector<float> dct = dctMatrix(n1);
    computeBlockSpectrum<0>(block.data(), dct.data(), n1, scratch.data(), spectrum.data());
    double pixelEnergy = 0.0, spectrumEnergy = 0.0;
    for (int q = 0; q < n1 * n1; ++q) {
      pixelEnergy += block[q] * block[q];
      spectrumEnergy += spectrum[q] * spectrum[q];
    }
    // An orthonormal transform preserves the sum of squares; the tolerance covers float rounding.
    EXPECT_NEAR(spectrumEnergy, pixelEnergy, 1e-5) << "block size " << n1;
    inverseBlockSpectrum<0>(spectrum.data(), dct.data(), n1, scratch.data(), back.data());
    for (int q = 0; q < n1 * n1; ++q) EXPECT_NEAR(back[q], block[q], 1e-5f) << "block size " << n1;
  }
}

TEST(BlockSpectrum, FixedSizeEqualsGenericBitForBit) {
  const int rows = 12;
  std::vector<double> plane(rows * rows);
  for (std::size_t t = 0; t < plane.size(); ++t) plane[t] = 0.5 + 0.45 * std::cos(0.9 * t);
  const std::vector<float> dct = dctMatrix(9);
  std::vector<float> block(81), scratch(81), generic(81), fixed(81);
  readBlockRemovingMean<9>(plane.data(), rows, 1, 2, 9, block.data());
  computeBlockSpectrum<0>(block.data(), dct.data(), 9, scratch.data(), generic.data());
  // The run-time size is 0 here, so the fixed version must take 9 from its template argument.
  computeBlockSpectrum<9>(block.data(), dct.data(), 0, scratch.data(), fixed.data());
  EXPECT_EQ(generic, fixed);
}

}  // namespace
}  // namespace quorvel
