#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tests/test_support.h"

namespace quorvel {
namespace {

using testing::firstBitDifference;

struct SizingCase {
  const char* name;
  ImageShape shape;
  int blockSize;
  int searchHalfWidth;
  int fullSearchPeriod;
  int maxGroupSize;             // as asked for
  int predictiveHalfWidth;      // as asked for
  int equivalentGroupSize;      // the largest group that can occur
  int equivalentPredictiveWidth;  // reaches every block column and ring row
};

// Memory and work follow the groups that can occur: a match list longer than
// 64 entries or than the band's blocks, or a predictive window wider than the
// band, gives the same plan and the same bits as the shortest that holds
// every group, in both stages.
TEST(StageSizing, GroupAndWindowLimitsBeyondWhatCanOccurChangeNothing) {
  constexpr int kWidest = std::numeric_limits<int>::max();
  const SizingCase cases[] = {
      {"one-pixel blocks, a million-entry list", {24, 24, 3}, 1, 5, 1, 1'000'000, 0, 64, 0},
      {"1x1 image, 2^27 entries", {1, 1, 1}, 1, 0, 1, 1 << 27, 0, 1, 0},
      {"six band blocks, a list of 40", {8, 13, 1}, 8, 0, 1, 40, 0, 6, 0},
      {"widest predictive window", {24, 20, 3}, 4, 3, 3, 16, kWidest, 16, 20},
  };
  for (const SizingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> noisy = testing::randomImage(c.shape, 4);
    testing::StageMatrices m = testing::dctStageMatrices(c.blockSize, c.shape.channels);
    m.weights.resize(std::max<std::size_t>(m.weights.size(), 8), 1.0f);  // the Haar path's level factors
    ThrColorParameters thr = testing::thrParameters(m, c.blockSize, 0.1f);
    WienerColorParameters wiener = testing::wienerParameters(m, c.blockSize, 0.1f);
    for (StageParameters* p : {static_cast<StageParameters*>(&thr), static_cast<StageParameters*>(&wiener)}) {
      p->refStep = 1;
      p->searchHalfWidth = c.searchHalfWidth;
      p->fullSearchPeriod = c.fullSearchPeriod;
      p->maxGroupSize = c.maxGroupSize;
      p->predictiveHalfWidth = c.predictiveHalfWidth;
    }
    ThrColorParameters thrEquivalent = thr;
    WienerColorParameters wienerEquivalent = wiener;
    thrEquivalent.maxGroupSize = wienerEquivalent.maxGroupSize = c.equivalentGroupSize;
    thrEquivalent.predictiveHalfWidth = wienerEquivalent.predictiveHalfWidth = c.equivalentPredictiveWidth;

    const StagePlan asked = planThrColor(noisy, c.shape, thr, noisy.size());
    const StagePlan equivalent = planThrColor(noisy, c.shape, thrEquivalent, noisy.size());
    EXPECT_EQ(asked.layout.totalBytes, equivalent.layout.totalBytes);
    const StagePlan askedWiener = planWienerColor(noisy, std::vector<float>(noisy.size()), c.shape, wiener,
                                                  noisy.size());
    const StagePlan equivalentWiener = planWienerColor(noisy, std::vector<float>(noisy.size()), c.shape,
                                                       wienerEquivalent, noisy.size());
    EXPECT_EQ(askedWiener.layout.totalBytes, equivalentWiener.layout.totalBytes);

    std::vector<float> basic(noisy.size()), basicEquivalent(noisy.size());
    quorvelThrColor(noisy, c.shape, thr, basic);
    quorvelThrColor(noisy, c.shape, thrEquivalent, basicEquivalent);
    EXPECT_EQ(firstBitDifference(basic, basicEquivalent), -1);
    std::vector<float> final(noisy.size()), finalEquivalent(noisy.size());
    quorvelWienerColor(noisy, basic, c.shape, wiener, final);
    quorvelWienerColor(noisy, basic, c.shape, wienerEquivalent, finalEquivalent);
    EXPECT_EQ(firstBitDifference(final, finalEquivalent), -1);
  }
}

// However many threads are asked for, a run uses at most one per block row
// and at most kMaxStageThreads, with the one-thread result.
TEST(StageSizing, ThreadCountIsCappedByTheImageAndAFixedMaximum) {
  const testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  const ThrColorParameters thr = testing::thrParameters(m, 8, 0.1f);
  const WienerColorParameters wiener = testing::wienerParameters(m, 8, 0.1f);
  StageOptions many;
  many.threads = 100'000;

  const ImageShape large{300, 40, 3};
  const std::vector<double> tall = testing::randomImage(large, 2);
  EXPECT_EQ(planThrColor(tall, large, thr, tall.size(), many).threads, kMaxStageThreads);

  const ImageShape small{64, 64, 3};
  const std::vector<double> noisy = testing::randomImage(small, 3);
  EXPECT_EQ(planThrColor(noisy, small, thr, noisy.size(), many).threads, 57);
  std::vector<float> basic(noisy.size()), basicThreaded(noisy.size());
  quorvelThrColor(noisy, small, thr, basic);
  quorvelThrColor(noisy, small, thr, basicThreaded, many);
  EXPECT_EQ(firstBitDifference(basic, basicThreaded), -1);

  EXPECT_EQ(planWienerColor(noisy, basic, small, wiener, noisy.size(), many).threads, 57);
  std::vector<float> final(noisy.size()), finalThreaded(noisy.size());
  quorvelWienerColor(noisy, basic, small, wiener, final);
  quorvelWienerColor(noisy, basic, small, wiener, finalThreaded, many);
  EXPECT_EQ(firstBitDifference(final, finalThreaded), -1);
}

}  // namespace
}  // namespace quorvel
