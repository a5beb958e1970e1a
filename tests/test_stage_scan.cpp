#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/test_support.h"

namespace quorvel {
namespace {

using testing::runThrKeepingWeights;

// With zero thresholds every coefficient survives, so a group of one block
// of N1 = 3 keeps c = 1 + 9 and weighs 1/10: the weight plane then counts the
// reference blocks that cover each pixel.
struct ScanSetup {
  testing::StageMatrices matrices;
  ThrColorParameters parameters;
};

ScanSetup scanSetup(int channels) {
  ScanSetup s;
  s.matrices = testing::dctStageMatrices(3, channels);
  s.matrices.weights.assign(9, 0.0f);
  s.matrices.window.assign(9, 1.0);
  s.parameters = testing::thrParameters(s.matrices, 3, 0.1f);
  s.parameters.maxGroupSize = 1;
  s.parameters.searchHalfWidth = 1;
  s.parameters.refStep = 3;
  s.parameters.wideStepCount = 0;
  return s;
}

std::vector<int> coverageAlongRows(const std::vector<float>& weights, int rows, int column, float groupWeight) {
  std::vector<int> counts;
  for (int r = 0; r < rows; ++r) counts.push_back(static_cast<int>(std::lround(weights[r + rows * column] / groupWeight)));
  return counts;
}

std::vector<int> coverageAlongColumns(const std::vector<float>& weights, int rows, int cols, int row,
                                      float groupWeight) {
  std::vector<int> counts;
  for (int c = 0; c < cols; ++c) counts.push_back(static_cast<int>(std::lround(weights[row + rows * c] / groupWeight)));
  return counts;
}

TEST(StageScan, ReferenceRowsAreStepApartAndTheLastRowIsAlwaysOne) {
  // 10 x 3 image, N1 = 3: Q = 8 block rows; refStep 3 gives rows 0, 3, 6, 7.
  ScanSetup s = scanSetup(1);
  const ImageShape shape{10, 3, 1};
  const auto result = runThrKeepingWeights(testing::randomImage(shape, 1), shape, s.parameters);
  EXPECT_EQ(coverageAlongRows(result.weightPlanes[0], 10, 1, 0.1f), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2, 2, 1}));
}

TEST(StageScan, FewRetainedCoefficientsWidenTheColumnStepIntoTheNextRow) {
  // 6 x 12 image, N1 = 3: reference rows 0 and 3, P = 10 block columns.
  ScanSetup s = scanSetup(1);
  const ImageShape shape{6, 12, 1};
  const std::vector<double> image = testing::randomImage(shape, 2);
  const std::vector<int> widened = {1, 1, 2, 1, 2, 1, 2, 1, 2, 2, 2, 1};  // columns 0, 2, 4, 6, 8, 9
  const std::vector<int> regular = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};  // columns 0, 3, 6, 9

  s.parameters.wideStepCount = 11;  // c = 10 < 11: widen to N1 - 1 = 2
  auto result = runThrKeepingWeights(image, shape, s.parameters);
  EXPECT_EQ(coverageAlongColumns(result.weightPlanes[0], 6, 12, 0, 0.1f), widened);
  // Row 3 starts with the carried step; column 0 is processed either way.
  EXPECT_EQ(coverageAlongColumns(result.weightPlanes[0], 6, 12, 4, 0.1f), widened);

  s.parameters.wideStepCount = 10;  // c = 10 is not below 10
  result = runThrKeepingWeights(image, shape, s.parameters);
  EXPECT_EQ(coverageAlongColumns(result.weightPlanes[0], 6, 12, 0, 0.1f), regular);
}

TEST(StageScan, TheLastChannelDecidesTheColumnStep) {
  ScanSetup s = scanSetup(2);
  s.matrices.weights.assign(9, 1.0f);
  s.parameters.wideStepCount = 5;
  const ImageShape shape{3, 12, 2};
  const std::vector<double> image = testing::randomImage(shape, 3);
  // A zero noise scale keeps everything (c = 10); a huge one keeps nothing (c = 1).
  s.matrices.channelScale = {0.0, 1e6};
  auto result = runThrKeepingWeights(image, shape, s.parameters);
  EXPECT_EQ(coverageAlongColumns(result.weightPlanes[0], 3, 12, 1, 0.1f),
            (std::vector<int>{1, 1, 2, 1, 2, 1, 2, 1, 2, 2, 2, 1}));
  s.matrices.channelScale = {1e6, 0.0};
  result = runThrKeepingWeights(image, shape, s.parameters);
  EXPECT_EQ(coverageAlongColumns(result.weightPlanes[0], 3, 12, 1, 1.0f),
            (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
}

// Small and degenerate configurations run to the end with every output a
// number in [0, 1]; the last case puts predictive windows across both seams
// of the ring at the end of the scan.
TEST(StageScan, SmallConfigurationsStayInsideTheImage) {
  struct Case {
    const char* name;
    ImageShape shape;
    int blockSize, searchHalfWidth, refStep, maxGroupSize, predictiveHalfWidth, fullSearchPeriod;
  };
  const Case cases[] = {
      {"single block row", {4, 12, 2}, 4, 1, 2, 8, 1, 3},
      {"single block column", {12, 4, 1}, 4, 2, 3, 8, 1, 2},
      {"no search rows", {10, 10, 1}, 3, 0, 2, 4, 0, 2},
      {"band holds every row", {8, 8, 1}, 3, 6, 3, 16, 1, 2},
      {"one pixel blocks", {5, 6, 3}, 1, 2, 1, 4, 1, 2},
      {"step below one", {9, 9, 1}, 3, 2, 0, 4, 1, 1},
      {"one slot list", {9, 9, 1}, 3, 2, 2, 1, 1, 2},
      {"groups of 64", {24, 24, 1}, 2, 8, 1, 128, 2, 3},
      {"both seams at the end", {7, 9, 1}, 4, 2, 1, 8, 2, 2},
  };
  for (const Case& c : cases) {
    testing::StageMatrices m = testing::dctStageMatrices(c.blockSize, c.shape.channels);
    m.weights.assign(std::max(8, c.blockSize * c.blockSize), 1.0f);
    ThrColorParameters p = testing::thrParameters(m, c.blockSize, 0.1f);
    p.searchHalfWidth = c.searchHalfWidth;
    p.refStep = c.refStep;
    p.maxGroupSize = c.maxGroupSize;
    p.predictiveHalfWidth = c.predictiveHalfWidth;
    p.fullSearchPeriod = c.fullSearchPeriod;
    p.matchThreshold = 1e3f;
    const std::vector<double> image = testing::randomImage(c.shape, 4);
    std::vector<float> basic(image.size());
    quorvelThrColor(image, c.shape, p, basic);
    for (float v : basic) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << c.name << ": " << v;

    WienerColorParameters w;
    static_cast<StageParameters&>(w) = p;
    std::vector<float> final(image.size());
    quorvelWienerColor(image, basic, c.shape, w, final);
    for (float v : final) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << c.name << " (Wiener): " << v;
  }
}

}  // namespace
}  // namespace quorvel
