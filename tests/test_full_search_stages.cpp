#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "denoise/image_utils.h"
#include "tests/test_support.h"

namespace quorvel {
namespace {

using testing::firstBitDifference;

struct FullSearchCase {
  const char* name;
  int blockSize;
  int searchHalfWidth;
  int maxGroupSize;
  bool forceGeneric;
};

// Both stages with the full search at every reference position give the
// same bits with the vector kernels as with the scalar reference kernels,
// on the calling thread and on several: fixed-size and generic variants,
// a window wider than the image and a tight one.
TEST(FullSearchStages, VectorKernelsGiveTheScalarResult) {
  const PlanarImage clean = readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut_crop96x80.ppm");
  const std::vector<double> noisy = addGaussianNoise(clean.values, 0.1, 7);
  const FullSearchCase cases[] = {
      {"fixed size 8, wide window", 8, 19, 16, false},
      {"generic 8, large groups", 8, 12, 32, true},
      {"generic 5, tight window", 5, 3, 8, false},
      {"fixed size 8, window wider than the image", 8, 60, 16, false},
  };
  for (const FullSearchCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::StageMatrices m = testing::dctStageMatrices(c.blockSize, 3);
    ThrColorParameters thr = testing::thrParameters(m, c.blockSize, 0.1f);
    WienerColorParameters wiener = testing::wienerParameters(m, c.blockSize, 0.1f);
    for (StageParameters* p : {static_cast<StageParameters*>(&thr), static_cast<StageParameters*>(&wiener)}) {
      p->searchHalfWidth = c.searchHalfWidth;
      p->fullSearchPeriod = 1;
      p->maxGroupSize = c.maxGroupSize;
    }
    for (int threads : {1, 3}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      StageOptions scalar;
      scalar.threads = threads;
      scalar.scalarKernels = true;
      scalar.forceGenericVariant = c.forceGeneric;
      StageOptions vectors = scalar;
      vectors.scalarKernels = false;
      std::vector<float> basicScalar(noisy.size()), basicVectors(noisy.size());
      quorvelThrColor(noisy, clean.shape, thr, basicScalar, scalar);
      quorvelThrColor(noisy, clean.shape, thr, basicVectors, vectors);
      EXPECT_EQ(firstBitDifference(basicScalar, basicVectors), -1);
      std::vector<float> finalScalar(noisy.size()), finalVectors(noisy.size());
      quorvelWienerColor(noisy, basicScalar, clean.shape, wiener, finalScalar, scalar);
      quorvelWienerColor(noisy, basicScalar, clean.shape, wiener, finalVectors, vectors);
      EXPECT_EQ(firstBitDifference(finalScalar, finalVectors), -1);
    }
  }
}

}  // namespace
}  // namespace quorvel
