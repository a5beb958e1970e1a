/*
 * Checks the arithmetic that adds filtered blocks to the estimate, on cases small enough to work
 * out by hand. The first test maps positions in the ring of rows back to image rows. The second
 * follows one 2 x 2 block through window weighting, accumulation and the final division.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/aggregation.h"

namespace quorvel {
namespace {

TEST(Aggregation, RingSlotGivesTheImageRowOnBothSidesOfTheWrap) {
  // h = 2, R = 5, P = 4; reference row 10 sits in slot 0.
  struct Case {
    int slot;
    int expectedRow;
  };
  // The flat index is slot * P + column. Slots 3 and 4 lie past the wrap and stand for the rows
  // before the reference: 10 + 3 - 5 = 8.
  for (const Case c : {Case{0, 10}, Case{1, 11}, Case{2, 12}, Case{3, 8}, Case{4, 9}}) {
    int column = -1;
    EXPECT_EQ(memberImageRow(c.slot * 4 + 3, 4, 0, 10, 2, 5, &column), c.expectedRow) << "slot " << c.slot;
    EXPECT_EQ(column, 3);
  }
}

TEST(Aggregation, OffsetClipWindowTranspositionAndDivision) {
  const int n1 = 2;
  const int rows = 3;
  std::vector<float> numerator(rows * 3, 0.0f);
  std::vector<float> weight(rows * 3, 0.0f);
  // Asymmetric window: the flat entry p*N1 + q weights block pixel (p, q).
  const std::vector<double> window = {1.0, 2.0, 3.0, 4.0};
  std::vector<float> weighted(4);
  prepareWeightedWindow<0>(0.5, window.data(), n1, weighted.data());
  EXPECT_EQ(weighted, (std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f}));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> block = {0.9f, -0.6f, 0.2f, nan};
  // The block is stored by rows and the image by columns, so block entry 1 lands at 1 + rows * 2
  // and entry 2 at 2 + rows * 1.
  accumulateBlock<0, true>(numerator.data(), weight.data(), rows, 1, 1, block.data(), 0.2f, weighted.data(), n1);
  // Pixel (1,1): 0.9 + 0.2 clipped to 1; (1,2): -0.4 clipped to 0; (2,1): 0.4; (2,2): NaN.
  EXPECT_EQ(numerator[1 + rows * 1], 0.5f);
  EXPECT_EQ(numerator[1 + rows * 2], 0.0f);
  EXPECT_EQ(numerator[2 + rows * 1], (0.2f + 0.2f) * 1.5f);
  EXPECT_TRUE(std::isnan(numerator[2 + rows * 2]));
  EXPECT_EQ(weight[1 + rows * 2], 1.0f);
  EXPECT_EQ(weight[2 + rows * 1], 1.5f);

  float* planes[] = {weight.data()};
  finalizeEstimate(numerator.data(), planes, numerator.size(), 1);
  // 0.5 / 0.5: the window weight cancels and leaves the clipped value 1.
  EXPECT_EQ(numerator[1 + rows * 1], 1.0f);
  EXPECT_TRUE(std::isnan(numerator[0])) << "an uncovered pixel is 0/0";
}

}  // namespace
}  // namespace quorvel
