#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/argument_error.h"
#include "tests/test_support.h"

namespace quorvel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Every limit of the stage entry points is checked before anything runs, and
// the error names the argument.
TEST(Arguments, FirstStageLimits) {
  const ImageShape shape{20, 24, 3};
  const std::vector<double> image = testing::randomImage(shape, 9);
  testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  const std::vector<float> shortMatrix(63, 0.0f);
  const std::vector<double> shortWindow(63, 1.0);
  const std::vector<double> twoScales(2, 1.0);
  const std::vector<float> weightsOf4(4, 1.0f);
  const std::vector<float> smallDct = {0.70710677f, 0.70710677f, 0.70710677f, -0.70710677f};
  const std::vector<double> smallWindow(4, 1.0);

  struct Case {
    const char* name;
    std::function<void(ThrColorParameters&, ImageShape&, std::size_t&)> change;
    const char* argument;
  };
  const Case cases[] = {
      {"block size 0", [](auto& p, auto&, auto&) { p.blockSize = 0; }, "blockSize"},
      {"block larger than the image", [](auto& p, auto&, auto&) { p.blockSize = 21; }, "blockSize"},
      {"negative search", [](auto& p, auto&, auto&) { p.searchHalfWidth = -1; }, "searchHalfWidth"},
      {"search above Q", [](auto& p, auto&, auto&) { p.searchHalfWidth = 14; }, "searchHalfWidth"},
      {"step above the block", [](auto& p, auto&, auto&) { p.refStep = 9; }, "refStep"},
      {"empty list", [](auto& p, auto&, auto&) { p.maxGroupSize = 0; }, "maxGroupSize"},
      {"negative predictive width", [](auto& p, auto&, auto&) { p.predictiveHalfWidth = -1; }, "predictiveHalfWidth"},
      {"zero search period", [](auto& p, auto&, auto&) { p.fullSearchPeriod = 0; }, "fullSearchPeriod"},
      {"short forward matrix", [&](auto& p, auto&, auto&) { p.forwardMatrix = shortMatrix; }, "forwardMatrix"},
      {"short inverse matrix", [&](auto& p, auto&, auto&) { p.inverseMatrix = shortMatrix; }, "inverseMatrix"},
      {"short window", [&](auto& p, auto&, auto&) { p.aggregationWindow = shortWindow; }, "aggregationWindow"},
      {"scales for two channels", [&](auto& p, auto&, auto&) { p.channelNoiseScale = twoScales; }, "channelNoiseScale"},
      {"short threshold weights", [&](auto& p, auto&, auto&) { p.thresholdWeights = weightsOf4; }, "thresholdWeights"},
      {"level factors of 2x2 blocks",
       [&](auto& p, auto&, auto&) {
         p.blockSize = 2;
         p.refStep = 2;
         p.forwardMatrix = smallDct;
         p.inverseMatrix = smallDct;
         p.aggregationWindow = smallWindow;
         p.thresholdWeights = weightsOf4;  // enough for 2x2, not for entries 3 and 7
       },
       "thresholdWeights"},
      {"NaN sigma", [](auto& p, auto&, auto&) { p.noiseSigma = kNaN; }, "noiseSigma"},
      {"infinite factor", [](auto& p, auto&, auto&) { p.hardThresholdFactor = kInfinity; }, "hardThresholdFactor"},
      {"image shorter than its shape", [](auto&, auto& s, auto&) { s.cols = 25; }, "noisyImage"},
      {"zero channels", [](auto&, auto& s, auto&) { s.channels = 0; }, "noisyImage"},
      {"output of another size", [](auto&, auto&, auto& out) { out -= 1; }, "basicEstimate"},
  };
  for (const Case& c : cases) {
    ThrColorParameters p = testing::thrParameters(m, 8, 0.1f);
    ImageShape s = shape;
    std::size_t outputLength = image.size();
    c.change(p, s, outputLength);
    std::vector<float> output(outputLength);
    try {
      quorvelThrColor(image, s, p, output);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), c.argument) << c.name << ": " << error.what();
    }
  }
  // Groups of at most two blocks never read the level factors.
  ThrColorParameters p = testing::thrParameters(m, 8, 0.1f);
  std::vector<float> output(image.size());
  p.blockSize = 2;
  p.refStep = 2;
  p.maxGroupSize = 2;
  p.forwardMatrix = smallDct;
  p.inverseMatrix = smallDct;
  p.aggregationWindow = smallWindow;
  p.thresholdWeights = weightsOf4;
  EXPECT_NO_THROW(quorvelThrColor(image, shape, p, output));
  // Any predictive width is a valid call and acts as the widest that fits
  // the band (UBSan checks the window arithmetic).
  p = testing::thrParameters(m, 8, 0.1f);
  p.fullSearchPeriod = 3;
  p.predictiveHalfWidth = 60;
  std::vector<float> bandWide(image.size());
  quorvelThrColor(image, shape, p, bandWide);
  p.predictiveHalfWidth = std::numeric_limits<int>::max();
  quorvelThrColor(image, shape, p, output);
  EXPECT_EQ(output, bandWide);
}

TEST(Arguments, WienerStageLimits) {
  const ImageShape shape{20, 24, 3};
  const std::vector<double> image = testing::randomImage(shape, 10);
  const std::vector<float> pilot(image.begin(), image.end());
  const std::vector<float> shortPilot(image.size() - 1, 0.5f);
  testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  const std::vector<double> zeroChannel = {1.0, 0.0, 1.0};
  const std::vector<double> negativeChannel = {1.0, 1.0, -2.0};
  const std::vector<double> nanChannel = {std::nan(""), 1.0, 1.0};

  struct Case {
    const char* name;
    std::function<void(WienerColorParameters&, const std::vector<float>*&)> change;
    const char* argument;
  };
  const Case cases[] = {
      {"basic estimate of the wrong size", [&](auto&, auto& b) { b = &shortPilot; }, "basicEstimate"},
      {"zero sigma", [](auto& p, auto&) { p.noiseSigma = 0.0f; }, "noiseSigma"},
      {"negative sigma", [](auto& p, auto&) { p.noiseSigma = -0.1f; }, "noiseSigma"},
      {"infinite sigma", [](auto& p, auto&) { p.noiseSigma = kInfinity; }, "noiseSigma"},
      {"sigma whose square underflows", [](auto& p, auto&) { p.noiseSigma = 1e-30f; }, "noiseSigma"},
      {"zero channel scale", [&](auto& p, auto&) { p.channelNoiseScale = zeroChannel; }, "noiseSigma"},
      {"negative channel scale", [&](auto& p, auto&) { p.channelNoiseScale = negativeChannel; }, "noiseSigma"},
      {"NaN channel scale", [&](auto& p, auto&) { p.channelNoiseScale = nanChannel; }, "noiseSigma"},
      {"search above Q", [](auto& p, auto&) { p.searchHalfWidth = 14; }, "searchHalfWidth"},
      {"step above the block", [](auto& p, auto&) { p.refStep = 9; }, "refStep"},
  };
  for (const Case& c : cases) {
    WienerColorParameters p = testing::wienerParameters(m, 8, 0.1f);
    const std::vector<float>* basic = &pilot;
    c.change(p, basic);
    std::vector<float> output(image.size());
    try {
      quorvelWienerColor(image, *basic, shape, p, output);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), c.argument) << c.name << ": " << error.what();
    }
  }
}

TEST(Arguments, MessagesNameTheValueAndTheLimit) {
  const ImageShape shape{20, 24, 1};
  const std::vector<double> image = testing::randomImage(shape, 11);
  testing::StageMatrices m = testing::dctStageMatrices(8, 1);
  ThrColorParameters p = testing::thrParameters(m, 8, 0.1f);
  p.searchHalfWidth = 14;
  std::vector<float> output(image.size());
  try {
    quorvelThrColor(image, shape, p, output);
    FAIL() << "accepted";
  } catch (const ArgumentError& error) {
    EXPECT_STREQ(error.what(),
                 "searchHalfWidth: must be between 0 and rows - blockSize + 1 = 13 (the number of block rows), got 14");
  }
}

}  // namespace
}  // namespace quorvel
