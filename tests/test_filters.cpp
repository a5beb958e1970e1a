/*
 * Pins the arithmetic of the shrinkage steps of both denoising stages: which coefficients hard
 * thresholding zeroes and how it counts survivors, and which factors the Wiener filter applies and
 * how it sums their squares. Both steps work in place on a group's coefficients; thresholding also
 * edits the group's means and writes a mask byte per position. Comparisons are exact, so they also
 * fix where a value is held in double and where it is rounded to single.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "thr_module/hard_threshold.h"
#include "wiener_module/wiener_filter.h"

namespace quorvel {
namespace {

TEST(HardThreshold, LevelThresholdsOfAGroupOfFour) {
  // T = 1, W[p] = 1 except W[3] = 2 (second level) and W[7] = 3 (finest level).
  std::vector<float> weights = {1, 1, 1, 2, 1, 1, 1, 3};
  // Position 0: stack coefficients 0 | 1 | 2, 3 use T, 2T, 3T.
  std::vector<float> coefficients(8 * 4, 0.0f);
  // The coefficients of one position lie together, so these four are position 0 and the other
  // seven positions stay all zero.
  coefficients[0] = 1.0f;                            // at T: kept
  coefficients[1] = std::nextafter(2.0f, 0.0f);      // just inside 2T: zeroed
  coefficients[2] = -3.0f;                           // at -3T: kept
  coefficients[3] = 2.9f;                            // inside 3T: zeroed
  std::vector<float> means = {0.001f, 0.25f, 0.74f, 0.75f};  // m = 1 / N1 with N1 = 4
  // Filled with 7 so that a byte left unwritten fails the comparison at the end.
  std::vector<std::uint8_t> mask(8, 7);
  // 0.25 and its multiples 0.5 and 0.75 are exact in float, so means[3] sits precisely on its
  // cut-off.
  const float meanThreshold = 1.0f * (1.0f / 4.0f);
  const float c = hardThresholdGroup<StackTransform::Haar>(coefficients.data(), means.data(), 4, 8, 1.0f,
                                                           weights.data(), meanThreshold, mask.data());
  EXPECT_EQ(coefficients[0], 1.0f);
  EXPECT_EQ(coefficients[1], 0.0f);
  EXPECT_EQ(coefficients[2], -3.0f);
  EXPECT_EQ(coefficients[3], 0.0f);
  // Means: 0 untested, 1 against 2m = 0.5 (zeroed), 2 and 3 against 3m = 0.75.
  EXPECT_EQ(means[0], 0.001f);
  EXPECT_EQ(means[1], 0.0f);
  EXPECT_EQ(means[2], 0.0f);
  EXPECT_EQ(means[3], 0.75f);
  // One, plus two surviving coefficients, plus one surviving mean; means[0] stays but is not
  // counted.
  EXPECT_EQ(c, 1.0f + 2.0f + 1.0f);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(HardThreshold, SmallGroupsAndTheMatrixPathHaveNoLevelFactors) {
  // The 5s act twice: they raise the thresholds of positions 3 and 7 themselves, and on the Haar
  // path with more than two members they also scale the finer levels.
  std::vector<float> weights = {1, 1, 1, 5, 1, 1, 1, 5};
  for (const bool matrixPath : {false, true}) {
    for (const int n : {1, 2, 4}) {
      std::vector<float> coefficients(8 * n, 1.0f);
      std::vector<float> means(n, 0.5f);
      std::vector<std::uint8_t> mask(8);
      const float c = matrixPath ? hardThresholdGroup<StackTransform::Matrices>(coefficients.data(), means.data(), n,
                                                                                8, 1.0f, weights.data(), 0.5f,
                                                                                mask.data())
                                 : hardThresholdGroup<StackTransform::Haar>(coefficients.data(), means.data(), n, 8,
                                                                            1.0f, weights.data(), 0.5f, mask.data());
      // Without level factors every coefficient of positions other than 3 and
      // 7 sits at its threshold and survives; all mean coefficients s >= 1 too.
      const bool levelFactors = !matrixPath && n > 2;
      // For n = 4 this is 1 + 24 + 3 = 28.
      float expected = 1.0f + 6.0f * n + (n - 1);
      // With factors of 5 the finer coefficients face 5 and means 1 to 3 face 2.5, which leaves 1
      // + 6 = 7.
      if (levelFactors) expected = 1.0f + 6.0f * (n / 4) + 0.0f;  // only level-0 coefficients of the 6 positions
      EXPECT_EQ(c, expected) << "n " << n << (matrixPath ? " matrix path" : " Haar path");
      EXPECT_EQ(means[0], 0.5f) << "mean coefficient 0 is never tested";
    }
  }
}

TEST(HardThreshold, NaNAndNegativeThresholdsKeepValues) {
  std::vector<float> weights(4, 1.0f);
  std::vector<float> coefficients = {std::numeric_limits<float>::quiet_NaN(), 0.1f, 0.0f, 0.2f};
  std::vector<float> means = {0.0f};
  std::vector<std::uint8_t> mask(4);
  float c = hardThresholdGroup<StackTransform::Haar>(coefficients.data(), means.data(), 1, 4, 1.0f, weights.data(),
                                                     1.0f, mask.data());
  // One plus the NaN. A value is dropped when its magnitude is below the threshold, which is false
  // for NaN; a test that keeps values at or above the threshold would drop it.
  EXPECT_EQ(c, 2.0f);
  EXPECT_TRUE(std::isnan(coefficients[0]));
  EXPECT_EQ(coefficients[1], 0.0f);
  std::vector<float> others = {0.1f, 0.0f, -0.3f, 0.2f};
  c = hardThresholdGroup<StackTransform::Haar>(others.data(), means.data(), 1, 4, -1.0f, weights.data(), -1.0f,
                                               mask.data());
  // No magnitude is below -1, so even the zero is counted: 1 + 4.
  EXPECT_EQ(c, 5.0f);
  EXPECT_EQ(mask, (std::vector<std::uint8_t>{1, 1, 1, 1}));
}

TEST(HardThreshold, ChannelThresholdIsFormedInDoubleAndRoundedOnce) {
  const float sigma = 0.1f;
  const float factor = 2.7f;
  const double scale = 0.7;
  EXPECT_EQ(channelThreshold(sigma, factor, scale),
            static_cast<float>(static_cast<double>(sigma) * static_cast<double>(factor) * scale));
}

TEST(WienerFilter, ZeroPilotShrinksByTheBiasAlone) {
  const float variance = channelNoiseVariance(0.1f, 1.0);
  std::vector<float> pilot(16, 0.0f);
  std::vector<float> noisy(16, 1.0f);
  const double s = wienerFilterGroup(noisy.data(), pilot.data(), 16, variance, true);
  // With a zero pilot the factor (p2 + bias) / (variance + p2) reduces to bias / variance.
  const double w = kWienerBias / static_cast<double>(variance);
  EXPECT_EQ(noisy[5], static_cast<float>(w));
  // The single-precision sum rounds the factor before squaring it, then adds in float, so the
  // reference has to do the same.
  const float wSingle = static_cast<float>(w);
  float expected = 0.0f;
  for (int t = 0; t < 16; ++t) expected = expected + wSingle * wSingle;
  EXPECT_EQ(s, static_cast<double>(expected));
  // The bias keeps the sum above zero, so its reciprocal stays finite even for a pilot without
  // signal.
  EXPECT_TRUE(std::isfinite(1.0f / static_cast<float>(s)));
}

TEST(WienerFilter, SignOfThePilotDoesNotMatterAndSmallGroupsSumInDouble) {
  const float variance = 0.01f;
  std::vector<float> pilot = {0.3f, -0.3f, 0.05f, -0.001f};
  std::vector<float> noisy = {0.5f, 0.5f, -0.2f, 0.7f};
  std::vector<float> doubleSum = noisy, singleSum = noisy;
  const double sd = wienerFilterGroup(doubleSum.data(), pilot.data(), 4, variance, false);
  const double ss = wienerFilterGroup(singleSum.data(), pilot.data(), 4, variance, true);
  EXPECT_EQ(doubleSum, singleSum) << "the product uses the double factor either way";
  EXPECT_EQ(doubleSum[0], doubleSum[1]);
  double expected = 0.0;
  for (float y : pilot) {
    // The square is taken in float and then widened; squaring in double would give other low bits.
    // For 0.3 the factor is about 0.0900002 / 0.1 = 0.900002.
    const double p2 = static_cast<double>(y * y);
    const double w = (p2 + 2e-7) / (static_cast<double>(variance) + p2);
    expected += w * w;
  }
  EXPECT_EQ(sd, expected);
  // This needs inputs whose two sums really differ; values that are exact in both precisions would
  // make it fail.
  EXPECT_NE(sd, ss);
}

TEST(WienerFilter, NoiseVarianceUsesTheSingleSigmaAndDoubleScale) {
  const float sigma = 0.1f;
  const double scale = 2.0;
  const double s = static_cast<double>(sigma);
  EXPECT_EQ(channelNoiseVariance(sigma, scale), static_cast<float>(s * s * scale * scale));
  // Doubling the scale multiplies the variance by a power of two, which is exact, so strict
  // equality holds.
  EXPECT_EQ(channelNoiseVariance(sigma, 2.0), 4.0f * channelNoiseVariance(sigma, 1.0));
}

}  // namespace
}  // namespace quorvel
