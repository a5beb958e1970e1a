/*
 * Checks that both denoising stages work with transform matrices supplied by the caller for the
 * stack dimension of a group. Each test builds a list of forward and inverse matrices by group
 * size, attaches it to the stage parameters and runs the stage on the same noisy crop. The results
 * are compared with the clipped input, with the run without attached matrices, or between the
 * fixed-size and generic variants. The last test covers which list entries are needed and which
 * argument an error names.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/argument_error.h"
#include "denoise/image_utils.h"
#include "denoise/transform_matrices.h"
#include "tests/test_support.h"

namespace quorvel {
namespace {

// Matrices for every group size up to maxGroupSize (entry n - 1 for n), the
// entries in between left empty: they are never read.
struct StackLists {
  std::vector<std::vector<float>> forward, inverse;
};

// make(n, true) must return the inverse transposed, not the plain inverse. For an orthonormal
// matrix that is the matrix itself, which is why the makers for the identity, Haar and DCT ignore
// the flag.
template <typename Make>
StackLists stackLists(int maxGroupSize, Make make) {
  StackLists lists{std::vector<std::vector<float>>(maxGroupSize), std::vector<std::vector<float>>(maxGroupSize)};
  // Group sizes double, so a maximum of 16 fills entries 0, 1, 3, 7 and 15.
  for (int n = 1; n <= maxGroupSize; n *= 2) {
    lists.forward[n - 1] = make(n, false);
    lists.inverse[n - 1] = make(n, true);
  }
  return lists;
}

void attach(const StackLists& lists, StageParameters& p) {
  p.stackMatrices.forward.assign(lists.forward.begin(), lists.forward.end());
  p.stackMatrices.inverse.assign(lists.inverse.begin(), lists.inverse.end());
}

// Invertible, not orthonormal: identity plus 0.3 on the first superdiagonal,
// times 1.5. The inverse of a bidiagonal matrix is upper triangular with
// entries (-0.3)^(j - i) / 1.5.
std::vector<float> skewMatrix(int n, bool inverseTransposed) {
  // Storage is by columns: row i, column j lies at i + n * j. For n = 2 the forward matrix has
  // rows (1.5, 0.45) and (0, 1.5), its inverse (0.667, -0.2) and (0, 0.667); the -0.2 is stored at
  // index 1 because of the transposition.
  std::vector<float> m(static_cast<std::size_t>(n) * n, 0.0f);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (!inverseTransposed) {
        if (i == j) m[i + n * j] = 1.5f;
        if (j == i + 1) m[i + n * j] = 0.45f;
      } else if (j >= i) {
        // (F^-1)(i, j) = (-0.3)^(j-i) / 1.5, stored transposed.
        m[j + n * i] = static_cast<float>(std::pow(-0.3, j - i) / 1.5);
      }
    }
  }
  return m;
}

using Crop = testing::NoisyFixture;

Crop crop() { return testing::noisyFixture("astronaut_crop48x40.ppm", 0.1, 5); }

// Expects a to be non-empty and b to be at least as long.
double meanAbsoluteDifference(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = 0.0;
  for (std::size_t t = 0; t < a.size(); ++t) sum += std::fabs(a[t] - b[t]);
  return sum / a.size();
}

TEST(StackMatrices, KeepingEveryCoefficientReturnsTheClippedInput) {
  const Crop c = crop();
  auto identity = [](int n, bool) { return identityMatrix(n); };
  for (const bool skew : {false, true}) {
    const StackLists lists = skew ? stackLists(16, skewMatrix) : stackLists(16, identity);
    const testing::StageMatrices m = testing::dctStageMatrices(8, 3);
    ThrColorParameters p = testing::thrParameters(m, 8, 0.1f);
    // With a threshold of zero no coefficient is removed, so forward and inverse must cancel. The
    // skew matrices make this strict: a stage that used the transposed forward matrix as inverse
    // would pass with the identity but fail here.
    p.hardThresholdFactor = 0.0f;
    attach(lists, p);
    std::vector<float> basic(c.noisy.size());
    EXPECT_EQ(quorvelThrColor(c.noisy, c.clean.shape, p, basic), ProcessingVariant::Matrix8);
    for (std::size_t t = 0; t < basic.size(); ++t) {
      // Noise carries some samples outside 0 to 1 and the stage clips its output, so the expected
      // value is clipped too.
      const double clipped = std::fmin(1.0, std::fmax(0.0, c.noisy[t]));
      ASSERT_NEAR(basic[t], clipped, 2e-5) << (skew ? "skew" : "identity") << " at " << t;
    }
  }
}

TEST(StackMatrices, HaarMatricesReproduceTheBuiltInHaarTransform) {
  const Crop c = crop();
  const StackLists lists = stackLists(32, [](int n, bool) { return haarMatrix(n); });
  const testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  ThrColorParameters thr = testing::thrParameters(m, 8, 0.1f);  // thresholdWeights all 1: W[3] = W[7] = 1
  std::vector<float> haar(c.noisy.size()), matrix(c.noisy.size());
  // This run has to come before attach, since it provides the built-in Haar result to compare
  // with.
  quorvelThrColor(c.noisy, c.clean.shape, thr, haar);
  attach(lists, thr);
  quorvelThrColor(c.noisy, c.clean.shape, thr, matrix);
  // Hard thresholding jumps: rounding can put a coefficient on the other side of the threshold and
  // shift single samples noticeably, so the mean is compared. Wiener shrinkage has no such jump
  // and is checked sample by sample below.
  EXPECT_LT(meanAbsoluteDifference(haar, matrix), 2e-4);

  WienerColorParameters wiener = testing::wienerParameters(m, 8, 0.1f);
  // Both Wiener runs share one pilot, so only the stack transform differs between them.
  std::vector<float> pilot = haar, wienerHaar(c.noisy.size()), wienerMatrix(c.noisy.size());
  quorvelWienerColor(c.noisy, pilot, c.clean.shape, wiener, wienerHaar);
  attach(lists, wiener);
  EXPECT_EQ(quorvelWienerColor(c.noisy, pilot, c.clean.shape, wiener, wienerMatrix), ProcessingVariant::Matrix8);
  for (std::size_t t = 0; t < wienerHaar.size(); ++t) ASSERT_NEAR(wienerHaar[t], wienerMatrix[t], 1e-5f) << t;
}

TEST(StackMatrices, Matrix8EqualsMatrixGenericBitForBit) {
  const Crop c = crop();
  const StackLists lists = stackLists(16, [](int n, bool) { return dctMatrix(n); });
  const testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  ThrColorParameters thr = testing::thrParameters(m, 8, 0.1f);
  attach(lists, thr);
  StageOptions fixed;
  fixed.weightPrecision = WeightPrecision::Single;
  // Copied from fixed so that the forced variant is the only difference between the two runs.
  StageOptions generic = fixed;
  generic.forceGenericVariant = true;
  std::vector<float> a(c.noisy.size()), b(c.noisy.size());
  EXPECT_EQ(quorvelThrColor(c.noisy, c.clean.shape, thr, a, fixed), ProcessingVariant::Matrix8);
  EXPECT_EQ(quorvelThrColor(c.noisy, c.clean.shape, thr, b, generic), ProcessingVariant::MatrixGeneric);
  EXPECT_EQ(a, b);
  WienerColorParameters wiener = testing::wienerParameters(m, 8, 0.1f);
  // The lists end at entry 15, so the group size must not go beyond 16.
  wiener.maxGroupSize = 16;
  attach(lists, wiener);
  std::vector<float> wa(c.noisy.size()), wb(c.noisy.size());
  quorvelWienerColor(c.noisy, a, c.clean.shape, wiener, wa, fixed);
  quorvelWienerColor(c.noisy, a, c.clean.shape, wiener, wb, generic);
  EXPECT_EQ(wa, wb);
}

TEST(StackMatrices, OnlyPowerOfTwoEntriesAreReadAndChecked) {
  const Crop c = crop();
  const testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  // maxGroupSize 12 reads entries 0, 1, 3 and 7; the others are empty.
  StackLists lists = stackLists(8, [](int n, bool) { return dctMatrix(n); });
  // Entries 8 to 11 are added empty; the largest power of two within 12 is 8, whose matrix is
  // entry 7.
  lists.forward.resize(12);
  lists.inverse.resize(12);
  ThrColorParameters p = testing::thrParameters(m, 8, 0.1f);
  p.maxGroupSize = 12;
  attach(lists, p);
  std::vector<float> basic(c.noisy.size());
  EXPECT_NO_THROW(quorvelThrColor(c.noisy, c.clean.shape, p, basic));

  struct Case {
    const char* name;
    int maxGroupSize;
    int forwardEntries;
    int shortEntry;  // -1: none
    bool dropInverse;
    const char* argument;
    const char* fragment;
  };
  // The first case needs entry 15 for groups of 16 but gives 8 entries. The second damages the
  // matrix for groups of 8. The third leaves the forward list complete and takes away the inverse
  // one.
  const Case cases[] = {
      {"list too short", 16, 8, -1, false, "forwardStackMatrices", "index 15"},
      {"entry too small", 12, 12, 7, false, "forwardStackMatrices", "entry 7"},
      {"no inverse list", 12, 12, -1, true, "inverseStackMatrices", "must be given"},
  };
  for (const Case& k : cases) {
    StackLists bad = stackLists(8, [](int n, bool) { return dctMatrix(n); });
    bad.forward.resize(k.forwardEntries);
    bad.inverse.resize(16);
    // One value short of the 8 * 8 = 64 that entry 7 needs.
    if (k.shortEntry >= 0) bad.forward[k.shortEntry].resize(63);
    ThrColorParameters q = testing::thrParameters(m, 8, 0.1f);
    q.maxGroupSize = k.maxGroupSize;
    attach(bad, q);
    // Cleared after attach, which would otherwise fill the list again.
    if (k.dropInverse) q.stackMatrices.inverse.clear();
    try {
      quorvelThrColor(c.noisy, c.clean.shape, q, basic);
      // Reached only if the stage accepted the bad lists; the failure is recorded and the
      // remaining cases still run.
      ADD_FAILURE() << k.name << ": no error";
    } catch (const ArgumentError& error) {
      EXPECT_EQ(error.argument(), k.argument) << k.name;
      EXPECT_NE(std::string(error.what()).find(k.fragment), std::string::npos) << k.name << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace quorvel
