#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "denoise/image_utils.h"
#include "tests/test_support.h"

namespace quorvel {
namespace {

// Both stages on a crop of a real photograph with sigma = 25/255 noise: the
// basic estimate is much closer to the clean image than the noisy input, the
// Wiener stage improves on it, and every value is a number in [0, 1].
TEST(StageQuality, BothStagesDenoiseARealImage) {
  const PlanarImage clean = readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut_crop96x80.ppm");
  const float sigma = 25.0f / 255.0f;
  const std::vector<double> noisy = addGaussianNoise(clean.values, sigma, 7);
  const testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  ThrColorParameters thr = testing::thrParameters(m, 8, sigma);
  thr.searchHalfWidth = 12;
  WienerColorParameters wiener = testing::wienerParameters(m, 8, sigma);
  wiener.searchHalfWidth = 12;

  std::vector<float> basic(noisy.size()), final(noisy.size());
  EXPECT_EQ(quorvelThrColor(noisy, clean.shape, thr, basic), ProcessingVariant::Haar8);
  EXPECT_EQ(quorvelWienerColor(noisy, basic, clean.shape, wiener, final), ProcessingVariant::Dct8);

  const double noisyPsnr = psnr(clean.values, noisy.data());
  const double basicPsnr = psnr(clean.values, basic.data());
  const double finalPsnr = psnr(clean.values, final.data());
  EXPECT_GT(basicPsnr, noisyPsnr + 5.0);
  EXPECT_GT(finalPsnr, basicPsnr + 0.2);
  for (const std::vector<float>* estimate : {&basic, &final}) {
    for (float v : *estimate) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
  }
}

// A clean pilot equal to the input keeps the image close to itself, and
// channels share members but not factors or weights.
TEST(StageQuality, WienerStageWithIdenticalInputsAndPerChannelNoise) {
  const PlanarImage clean = readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut_crop48x40.ppm");
  std::vector<float> pilot(clean.values.begin(), clean.values.end());
  std::vector<double> asDouble(pilot.begin(), pilot.end());
  testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  WienerColorParameters p = testing::wienerParameters(m, 8, 0.05f);
  p.searchHalfWidth = 6;
  std::vector<float> first(pilot.size()), second(pilot.size());
  quorvelWienerColor(asDouble, pilot, clean.shape, p, first);
  EXPECT_GT(psnr(clean.values, first.data()), 35.0);

  // More noise in channel 2 only changes channel 2.
  m.channelScale = {1.0, 1.0, 4.0};
  quorvelWienerColor(asDouble, pilot, clean.shape, p, second);
  const std::size_t plane = static_cast<std::size_t>(clean.shape.rows) * clean.shape.cols;
  for (std::size_t t = 0; t < 2 * plane; ++t) ASSERT_EQ(first[t], second[t]) << t;
  bool channelTwoChanged = false;
  for (std::size_t t = 2 * plane; t < 3 * plane; ++t) channelTwoChanged |= first[t] != second[t];
  EXPECT_TRUE(channelTwoChanged);
}

}  // namespace
}  // namespace quorvel
