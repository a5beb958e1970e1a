/*
 * Checks which processing variant is chosen for a block size and matrix, and that the specialised
 * variants compute the same result as the generic one. Selection is tested through a table of
 * matrices and sizes, then integer rounding on its own. The run tests denoise one noisy crop
 * twice, once with the variant selection picks and once with the generic variant forced, and
 * compare the outputs. They also check the variant each run reports, so that a comparison cannot
 * pass by running the same path twice.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/argument_error.h"
#include "core/bior8.h"
#include "core/dct8x8.h"
#include "core/processing_variant.h"
#include "denoise/image_utils.h"
#include "tests/test_support.h"

namespace quorvel {
namespace {

// Entry (row, column) sits at row + n * column, here and in the matrices below; `a` must hold at
// least n * n values.
std::vector<float> transposed(const std::vector<float>& a, int n) {
  std::vector<float> t(a.size());
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) t[j + n * i] = a[i + n * j];
  }
  return t;
}

std::vector<float> asVector(const std::array<float, 64>& a) { return {a.begin(), a.end()}; }

TEST(VariantSelection, FingerprintsAndBlockSizes) {
  const std::vector<float> dct = asVector(dctMatrix8());
  const std::vector<float> w2 = asVector(biorTwoLevelMatrix());
  const std::vector<float> w3 = asVector(biorThreeLevelMatrix());
  std::vector<float> f3 = w3;  // the fast three-level matrix: rows 0 and 1 rescaled
  for (int n = 0; n < 8; ++n) {
    // Rescaling two rows, one with a sign change, keeps the size at 8 but moves the fingerprint
    // away from W3's, so the table expects Haar8.
    f3[0 + 8 * n] = static_cast<float>(w3[0 + 8 * n] * 0.9717067);
    f3[1 + 8 * n] = static_cast<float>(w3[1 + 8 * n] * -1.0275145);
  }
  std::vector<float> withNaN = w2;
  withNaN[11] = std::numeric_limits<float>::quiet_NaN();
  // Used for block sizes other than 8, where the expected variant depends on the size, the stage
  // and the stack flag but not on the matrix entries.
  const std::vector<float> other(121, 0.5f);

  EXPECT_NEAR(thrTransformFingerprint(w2), 1.22222485, 1e-7);
  EXPECT_NEAR(thrTransformFingerprint(f3), 1.1145111, 1e-6);
  EXPECT_NEAR(wienerTransformFingerprint(transposed(dct, 8)), 1.0932783, 1e-6);

  struct Case {
    const char* name;
    bool wiener;
    int blockSize;
    const std::vector<float>* matrix;
    bool stackMatrices;
    ProcessingVariant expected;
  };
  const std::vector<float> dctT = transposed(dct, 8);
  // The cases pin down three rules. Stack matrices take precedence over a matching 2-D matrix. At
  // size 8 an unmatched matrix falls back to Haar8, including a NaN entry or the other stage's
  // transform. The fixed sizes differ by stage: 7 and 11 have their own variant in the Wiener
  // stage but are generic in the first, which has 9 and 10.
  const Case cases[] = {
      {"DCT", true, 8, &dct, false, ProcessingVariant::Dct8},
      {"transposed DCT", true, 8, &dctT, false, ProcessingVariant::Haar8},
      {"DCT with stack matrices", true, 8, &dct, true, ProcessingVariant::Matrix8},
      {"Wiener 7", true, 7, &other, false, ProcessingVariant::Haar7},
      {"Wiener 11", true, 11, &other, false, ProcessingVariant::Haar11},
      {"Wiener 12", true, 12, &other, false, ProcessingVariant::HaarGeneric},
      {"Wiener 9 with stack matrices", true, 9, &other, true, ProcessingVariant::MatrixGeneric},
      {"W2", false, 8, &w2, false, ProcessingVariant::BiorTwoLevel8},
      {"W3", false, 8, &w3, false, ProcessingVariant::BiorThreeLevel8},
      {"F3 fails both", false, 8, &f3, false, ProcessingVariant::Haar8},
      {"NaN at a fingerprint position", false, 8, &withNaN, false, ProcessingVariant::Haar8},
      {"DCT in the first stage", false, 8, &dct, false, ProcessingVariant::Haar8},
      {"W2 with stack matrices", false, 8, &w2, true, ProcessingVariant::Matrix8},
      {"first stage 7", false, 7, &other, false, ProcessingVariant::HaarGeneric},
      {"first stage 9", false, 9, &other, false, ProcessingVariant::Haar9},
      {"first stage 10", false, 10, &other, false, ProcessingVariant::Haar10},
      {"first stage 11", false, 11, &other, false, ProcessingVariant::HaarGeneric},
  };
  for (const Case& c : cases) {
    const ProcessingVariant chosen = c.wiener ? selectWienerVariant(c.blockSize, *c.matrix, c.stackMatrices)
                                              : selectThrVariant(c.blockSize, *c.matrix, c.stackMatrices);
    // Comparing names rather than enum values makes a failure readable.
    EXPECT_EQ(variantName(chosen), variantName(c.expected)) << c.name;
  }
  // 7.6 becomes 8 before selection, so a fractional block size still reaches the fast DCT.
  EXPECT_EQ(selectWienerVariant(convertIntegerParameter(7.6, "blockSize"), dct, false), ProcessingVariant::Dct8);
}

TEST(VariantSelection, IntegerParametersRoundHalfUp) {
  struct Case {
    double given;
    int expected;
  };
  // The expected values match adding one half and truncating toward zero. -0.6 + 0.5 = -0.1 gives
  // 0 and -1.6 + 0.5 = -1.1 gives -1, where rounding down would give -1 and -2.
  for (const Case c : {Case{7.6, 8}, Case{7.4, 7}, Case{2.5, 3}, Case{-0.4, 0}, Case{-0.6, 0}, Case{-1.6, -1}}) {
    EXPECT_EQ(convertIntegerParameter(c.given, "refStep"), c.expected) << c.given;
  }
  // NaN, infinity and a value beyond a 32-bit int have no integer to convert to, so they must
  // throw.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e12}) {
    EXPECT_THROW(convertIntegerParameter(bad, "refStep"), ArgumentError) << bad;
  }
}

using NoisyCrop = testing::NoisyFixture;

// The seed is fixed, so each test sees the same noise.
NoisyCrop noisyCrop() { return testing::noisyFixture("astronaut_crop48x40.ppm", 0.1, 11); }

// Runs one stage on the crop with the given block size and 2-D matrices.
struct VariantRun {
  std::vector<float> output;
  ProcessingVariant variant;
};

VariantRun runStageOn(const NoisyCrop& crop, bool wiener, int blockSize, const std::vector<float>& forward,
                      const std::vector<float>& inverse, const StageOptions& options) {
  // The parameters point into `m`, so it has to stay in scope until the stage returns. The
  // weights, window and channel scales remain those of the DCT set; the caller replaces just the
  // two matrices.
  testing::StageMatrices m = testing::dctStageMatrices(blockSize, 3);
  m.forward = forward;
  m.inverse = inverse;
  VariantRun run{std::vector<float>(crop.noisy.size()), ProcessingVariant::HaarGeneric};
  if (wiener) {
    WienerColorParameters p = testing::wienerParameters(m, blockSize, 0.1f);
    // The shared parameter sets use a period of 1 and a predictive half width of 0; changing both
    // here, and in the other branch, brings predictive search into the comparison.
    p.fullSearchPeriod = 2;
    p.predictiveHalfWidth = 1;
    // The clean image serves as the pilot, so the Wiener result does not depend on the first
    // stage.
    std::vector<float> pilot(crop.clean.values.begin(), crop.clean.values.end());
    run.variant = quorvelWienerColor(crop.noisy, pilot, crop.clean.shape, p, run.output, options);
  } else {
    ThrColorParameters p = testing::thrParameters(m, blockSize, 0.1f);
    p.fullSearchPeriod = 2;
    p.predictiveHalfWidth = 1;
    run.variant = quorvelThrColor(crop.noisy, crop.clean.shape, p, run.output, options);
  }
  return run;
}

TEST(Variants, FixedBlockSizesEqualTheGenericVariantBitForBit) {
  const NoisyCrop crop = noisyCrop();
  struct Case {
    bool wiener;
    int blockSize;
  };
  for (const Case c : {Case{false, 8}, Case{false, 9}, Case{false, 10}, Case{true, 7}, Case{true, 8}, Case{true, 9},
                       Case{true, 10}, Case{true, 11}}) {
    // A random matrix keeps the DCT fingerprint from choosing a fast path.
    std::vector<float> forward = testing::dctStageMatrices(c.blockSize, 3).forward;
    // One changed entry is enough to miss the DCT fingerprint. The matrix is then no longer
    // orthonormal and does not invert itself, which does not matter here because both runs get the
    // same pair.
    forward[7] += 0.25f;
    StageOptions fixed;
    // Variants may default to different weight precisions, which would change the last bits;
    // fixing one precision leaves the block size handling as the difference under test.
    fixed.weightPrecision = WeightPrecision::Single;
    StageOptions generic = fixed;
    generic.forceGenericVariant = true;
    const VariantRun a = runStageOn(crop, c.wiener, c.blockSize, forward, forward, fixed);
    const VariantRun b = runStageOn(crop, c.wiener, c.blockSize, forward, forward, generic);
    // If selection had already fallen back to the generic variant, the equality below would prove
    // nothing.
    EXPECT_NE(a.variant, ProcessingVariant::HaarGeneric);
    EXPECT_EQ(b.variant, ProcessingVariant::HaarGeneric);
    EXPECT_EQ(a.output, b.output) << variantName(a.variant);

    // With each variant's own weight precision they agree to a few units in the last place.
    const VariantRun own = runStageOn(crop, c.wiener, c.blockSize, forward, forward, {});
    for (std::size_t t = 0; t < own.output.size(); ++t) {
      ASSERT_NEAR(own.output[t], b.output[t], 4e-7f) << variantName(a.variant) << " at " << t;
    }
  }
}

TEST(Variants, FastTransformsAgreeWithTheirMatrices) {
  const NoisyCrop crop = noisyCrop();
  const std::vector<float> dct = asVector(dctMatrix8());
  const std::vector<float> w2 = asVector(biorTwoLevelMatrix());
  // The generic path needs the transpose of W2's inverse; column j of the
  // inverse is the fast inverse transform of the unit vector e_j.
  std::vector<float> w2InverseTransposed(64);
  for (int column = 0; column < 8; ++column) {
    std::vector<float> unit(8, 0.0f), x(8);
    unit[column] = 1.0f;
    bior8Inverse(unit.data(), x.data(), 1, 2);
    // x[row] is entry (row, column) of the inverse; storing it at column + 8 * row writes the
    // transpose.
    for (int row = 0; row < 8; ++row) w2InverseTransposed[column + 8 * row] = x[row];
  }
  struct Case {
    bool wiener;
    const std::vector<float>* forward;
    const std::vector<float>* inverse;
    ProcessingVariant fast;
  };
  // The DCT can stand for its own transposed inverse because it is orthonormal; W2 needs the
  // separate matrix built above.
  for (const Case c : {Case{true, &dct, &dct, ProcessingVariant::Dct8},
                       Case{false, &w2, &w2InverseTransposed, ProcessingVariant::BiorTwoLevel8}}) {
    StageOptions generic;
    generic.forceGenericVariant = true;
    const VariantRun fast = runStageOn(crop, c.wiener, 8, *c.forward, *c.inverse, {});
    const VariantRun slow = runStageOn(crop, c.wiener, 8, *c.forward, *c.inverse, generic);
    EXPECT_EQ(fast.variant, c.fast);
    double difference = 0.0;
    for (std::size_t t = 0; t < fast.output.size(); ++t) difference += std::fabs(fast.output[t] - slow.output[t]);
    // The limit is on the mean, not on each pixel: rounding can tip a coefficient across a
    // threshold or change a block match, which moves single pixels by far more than the rounding
    // itself.
    EXPECT_LT(difference / fast.output.size(), 1e-4) << variantName(c.fast);
  }
}

}  // namespace
}  // namespace quorvel
