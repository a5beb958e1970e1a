/*
 * Holds the dispatched vector kernels to the scalar code bit for bit. The kernel tests build an
 * expected buffer with the scalar templates, then run the kernel on each vector target into fresh
 * output and look for the first differing bit. The last test compares whole stage runs, one with
 * vector kernels and one with scalarKernels set. Because float results depend on rounding and on
 * the order of additions, a kernel change that is only mathematically equivalent can fail here.
 * The forced target is shared by the whole process, so it is reset after each sweep.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/aggregation.h"
#include "core/aggregation_kernel.h"
#include "core/candidate_copy.h"
#include "core/bior8.h"
#include "core/block_transform.h"
#include "core/block_transform_kernels.h"
#include "core/dct8x8.h"
#include "denoise/image_utils.h"
#include "hwy/highway.h"
#include "hwy/targets.h"
#include "tests/test_support.h"

namespace quorvel {
namespace {

using testing::firstBitDifference;

// Runs `body` once on every vector target this machine has, named for traces.
template <typename Body>
void forEveryTarget(Body body) {
  // Highway lists the targets that were both compiled in and are supported by this CPU, so
  // coverage depends on the machine running the test.
  for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
    // This overrides CPU detection, so dispatched calls inside the body pick this target instead
    // of the best one.
    hwy::SetSupportedTargetsForTest(target);
    SCOPED_TRACE(hwy::TargetName(target));
    body();
  }
  // Zero gives the choice back to normal detection. Without it, later tests would stay tied to the
  // last target of the loop.
  hwy::SetSupportedTargetsForTest(0);
}

// The seed fixes the sequence, so a failure repeats on the same standard library. Values are drawn
// from low up to, but not including, high.
std::vector<float> randomFloats(std::size_t size, float low, float high, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(low, high);
  std::vector<float> values(size);
  for (float& v : values) v = uniform(random);
  return values;
}

// Pairs a transform with its block size. The three fast transforms exist here at size 8 only;
// Matrices takes its size from blockSize.
struct TransformCase {
  BlockTransform transform;
  int blockSize;
};

// Every block transform variant, the matrices at the fixed size 8 and at
// generic sizes up to the largest that runs in vectors.
const TransformCase kTransformCases[] = {
    {BlockTransform::Dct8, 8},     {BlockTransform::BiorTwoLevel, 8}, {BlockTransform::BiorThreeLevel, 8},
    {BlockTransform::Matrices, 8}, {BlockTransform::Matrices, 5},     {BlockTransform::Matrices, 11},
    {BlockTransform::Matrices, 16}, {BlockTransform::Matrices, 1},
};

std::string caseName(const TransformCase& c) {
  // Indexed by the enum's value, so this order must follow the order of BlockTransform, with
  // Matrices at 0.
  const char* names[] = {"matrices", "dct8", "bior two levels", "bior three levels"};
  return std::string(names[static_cast<int>(c.transform)]) + " " + std::to_string(c.blockSize);
}

// Turns the run-time case into the matching template instance, which gives the expected spectrum.
// Matrices uses template size 0, so even its 8x8 case takes the size at run time.
void scalarForward(const TransformCase& c, const float* block, const float* matrix, float* scratch,
                   float* spectrum) {
  switch (c.transform) {
    case BlockTransform::Dct8:
      forwardBlockTransform<BlockTransform::Dct8, 8>(block, matrix, 8, scratch, spectrum);
      break;
    case BlockTransform::BiorTwoLevel:
      forwardBlockTransform<BlockTransform::BiorTwoLevel, 8>(block, matrix, 8, scratch, spectrum);
      break;
    case BlockTransform::BiorThreeLevel:
      forwardBlockTransform<BlockTransform::BiorThreeLevel, 8>(block, matrix, 8, scratch, spectrum);
      break;
    case BlockTransform::Matrices:
      forwardBlockTransform<BlockTransform::Matrices, 0>(block, matrix, c.blockSize, scratch, spectrum);
      break;
  }
}

// The inverse counterpart of scalarForward. The spectrum is not const here, so callers should pass
// a copy if they need the coefficients afterwards.
void scalarInverse(const TransformCase& c, float* spectrum, const float* matrix, float* scratch, float* block) {
  switch (c.transform) {
    case BlockTransform::Dct8:
      inverseBlockTransform<BlockTransform::Dct8, 8>(spectrum, matrix, 8, scratch, block);
      break;
    case BlockTransform::BiorTwoLevel:
      inverseBlockTransform<BlockTransform::BiorTwoLevel, 8>(spectrum, matrix, 8, scratch, block);
      break;
    case BlockTransform::BiorThreeLevel:
      inverseBlockTransform<BlockTransform::BiorThreeLevel, 8>(spectrum, matrix, 8, scratch, block);
      break;
    case BlockTransform::Matrices:
      inverseBlockTransform<BlockTransform::Matrices, 0>(spectrum, matrix, c.blockSize, scratch, block);
      break;
  }
}

// Block rows at the top and bottom of planes whose block counts leave the
// last batch of lanes partial (and one narrower than a vector, and one
// longer than the chunks the fast transforms read a block row in), from
// double planes with and without the mean removed and from single planes; the
// coefficient-major copy is written for the P columns only.
TEST(VectorBlockTransforms, BlockRowSpectraEqualTheScalarCode) {
  for (const TransformCase& c : kTransformCases) {
    SCOPED_TRACE(caseName(c));
    const int n1 = c.blockSize;
    const int count = n1 * n1;
    const std::vector<float> matrix = randomFloats(static_cast<std::size_t>(count), -0.6f, 0.6f, 3);
    for (const int blockCols : {1, 3, 13, 21, 75}) {
      SCOPED_TRACE("block columns " + std::to_string(blockCols));
      const int rows = n1 + 4;
      // A plane has cols - n1 + 1 block positions per row, so this width gives exactly blockCols
      // of them: 13 positions of 8x8 blocks need 20 pixel columns.
      const int cols = blockCols + n1 - 1;
      const std::vector<float> singles = randomFloats(static_cast<std::size_t>(rows) * cols, -0.3f, 1.3f, 5);
      std::vector<double> doubles(singles.size());
      // The offsets reach 6e-9, while floats just below 1 are about 6e-8 apart. The double plane
      // therefore carries digits a float cannot hold, and the kernel has to narrow them just as
      // the scalar code does.
      for (std::size_t t = 0; t < doubles.size(); ++t) doubles[t] = singles[t] + 1e-9 * static_cast<double>(t % 7);
      const std::ptrdiff_t stride = candidateColumnStride(blockCols);
      // This value lies outside anything the inputs should produce. It fills both the expected
      // copy and the kernel's outputs, so a slot left unwritten, or written by mistake, shows up
      // in the comparison.
      const float sentinel = -123.0f;

      for (const int r : {0, rows - n1}) {
        for (const int source : {0, 1, 2}) {  // double with means, double as it is, single
          SCOPED_TRACE("row " + std::to_string(r) + " source " + std::to_string(source));
          std::vector<float> expectedSpectra(static_cast<std::size_t>(blockCols) * count);
          std::vector<float> expectedMeans(static_cast<std::size_t>(blockCols));
          // The scratch holds 256 floats, one 16x16 block, which is the largest size among the
          // cases.
          std::vector<float> block(static_cast<std::size_t>(count)), scratch(256);
          for (int col = 0; col < blockCols; ++col) {
            // Only source 0 removes and records a mean. The other two read the pixels as they are,
            // and for them the kernel gets a null means pointer.
            if (source == 0) {
              expectedMeans[col] = readBlockRemovingMean<0>(doubles.data(), rows, r, col, n1, block.data());
            } else if (source == 1) {
              readBlock<0>(doubles.data(), rows, r, col, n1, block.data());
            } else {
              readBlock<0>(singles.data(), rows, r, col, n1, block.data());
            }
            scalarForward(c, block.data(), matrix.data(), scratch.data(),
                          expectedSpectra.data() + static_cast<std::ptrdiff_t>(col) * count);
          }
          // The stride may exceed blockCols. Padding columns keep the sentinel here, so a kernel
          // that writes into them fails.
          std::vector<float> expectedColumns(static_cast<std::size_t>(stride) * count, sentinel);
          for (int q = 0; q < count; ++q) {
            for (int col = 0; col < blockCols; ++col) {
              // Within a tile, consecutive coefficients of one block lie kCandidateTileColumns
              // floats apart, so neighbouring floats belong to neighbouring blocks.
              expectedColumns[candidateColumnOffset(count, col) + q * kCandidateTileColumns] =
                  expectedSpectra[static_cast<std::size_t>(col) * count + q];
            }
          }

          forEveryTarget([&] {
            // The outputs are created inside the body, so one target's results cannot hide values
            // that the next target fails to write.
            std::vector<float> spectra(expectedSpectra.size(), sentinel);
            std::vector<float> means(expectedMeans.size(), sentinel);
            std::vector<float> columns(expectedColumns.size(), sentinel);
            if (source == 2) {
              transformBlockRow(ForwardBlockTransform{c.transform, n1, matrix.data()},
                                BlockRowOf<float>{singles.data(), rows, r, blockCols},
                                BlockRowSpectra{nullptr, spectra.data(), columns.data()});
            } else {
              transformBlockRow(ForwardBlockTransform{c.transform, n1, matrix.data()},
                                BlockRowOf<double>{doubles.data(), rows, r, blockCols},
                                BlockRowSpectra{source == 0 ? means.data() : nullptr, spectra.data(), columns.data()});
            }
            EXPECT_EQ(firstBitDifference(spectra, expectedSpectra), -1);
            EXPECT_EQ(firstBitDifference(columns, expectedColumns), -1);
            if (source == 0) {
              EXPECT_EQ(firstBitDifference(means, expectedMeans), -1);
            }
          });
        }
      }
    }
  }
}

// Group sizes below, at and past a vector's lanes, with values far outside
// the image range, infinities and a NaN among the coefficients; the
// inverses into records also with blocks on a cache line and off one.
TEST(VectorBlockTransforms, InverseTransformsOfAGroupEqualTheScalarCode) {
  for (const TransformCase& c : kTransformCases) {
    SCOPED_TRACE(caseName(c));
    // Blocks of a group are stored back to back, with block s starting at s * count.
    const int count = c.blockSize * c.blockSize;
    const std::vector<float> matrix = randomFloats(static_cast<std::size_t>(count), -0.6f, 0.6f, 7);
    for (const int n : {1, 2, 3, 8, 9, 16, 17, 32}) {
      SCOPED_TRACE("group of " + std::to_string(n));
      std::vector<float> spectra = randomFloats(static_cast<std::size_t>(n) * count, -40.0f, 40.0f, 9 + n);
      spectra[0] = std::numeric_limits<float>::infinity();
      // This is the last coefficient of the second block, index 127 for 8x8 blocks. A group of one
      // has no such index; groups of three or more get the NaN.
      if (n > 2) spectra[static_cast<std::size_t>(2 * count - 1)] = std::numeric_limits<float>::quiet_NaN();
      std::vector<float> expected(spectra.size());
      // The scalar inverse may overwrite its input, so it works on a copy and the vector kernels
      // below still see the original spectra.
      std::vector<float> working = spectra, scratch(256);
      for (int s = 0; s < n; ++s) {
        scalarInverse(c, working.data() + s * count, matrix.data(), scratch.data(), expected.data() + s * count);
      }
      forEveryTarget([&] {
        std::vector<float> blocks(spectra.size(), -1.0f);
        inverseTransformBlocks(c.transform, c.blockSize, matrix.data(), spectra.data(), n, blocks.data());
        // NaN never compares equal to itself, so an ordinary float comparison would reject
        // matching results. Comparing bits also tells apart the two signs of zero.
        EXPECT_EQ(firstBitDifference(blocks, expected), -1);
        for (const std::size_t offLine : {std::size_t{0}, std::size_t{1}}) {
          // Aligning to 64 bytes skips at most 15 floats and offLine adds one more, so 32 spare
          // floats are enough.
          std::vector<float> storage(spectra.size() + 32, -1.0f);
          void* start = storage.data();
          std::size_t space = storage.size() * sizeof(float);
          // The extra float leaves room for the shifted start, so the last block still ends inside
          // the storage when offLine is 1.
          const std::size_t bytes = (spectra.size() + 1) * sizeof(float);
          // std::align moves the pointer up to a 64-byte boundary. Adding offLine then puts the
          // blocks either on that boundary or 4 bytes past it.
          float* into = static_cast<float*>(std::align(64, bytes, start, space)) + offLine;
          inverseTransformBlocksPastCache(c.transform, c.blockSize, matrix.data(), spectra.data(), n, into);
          EXPECT_EQ(firstBitDifference(std::vector<float>(into, into + spectra.size()), expected), -1) << offLine;
        }
      });
    }
  }
}

// Overlapping blocks at the image's corners and edges, one aggregated
// twice, values above 1, below 0 and NaN, with and without offsets and with
// column stripes cutting blocks.
TEST(VectorAggregation, GroupBlocksEqualTheScalarCode) {
  for (const int n1 : {8, 5, 11, 32}) {
    SCOPED_TRACE("block size " + std::to_string(n1));
    const int count = n1 * n1;
    const int rows = n1 + 9;
    const int cols = n1 + 6;
    const int lastRow = rows - n1;
    const int lastCol = cols - n1;
    // Positions 4 and 5 are both (3, 2), the block aggregated twice. Where blocks overlap, the
    // rounded sums depend on the order of the additions, so the kernel has to match the scalar
    // loop's order in effect.
    const std::vector<int> blockRows = {0, lastRow, 0, lastRow, 3, 3, lastRow / 2, 0};
    const std::vector<int> blockColumns = {0, lastCol, lastCol, 0, 2, 2, lastCol / 2, 1};
    const int n = static_cast<int>(blockRows.size());
    std::vector<float> blocks = randomFloats(static_cast<std::size_t>(n) * count, -0.4f, 1.4f, 13);
    // The NaN falls in the first block and the infinity in the second, so special values meet
    // ordinary ones wherever these blocks overlap others.
    blocks[5] = std::numeric_limits<float>::quiet_NaN();
    blocks[static_cast<std::size_t>(count + 3)] = std::numeric_limits<float>::infinity();
    const std::vector<float> offsets = randomFloats(static_cast<std::size_t>(n), -0.3f, 0.3f, 17);
    const std::vector<float> window = randomFloats(static_cast<std::size_t>(count), 0.01f, 2.0f, 19);
    // The buffers start out non-zero, so a kernel that overwrites the sums instead of adding to
    // them is caught.
    const std::vector<float> startNumerator = randomFloats(static_cast<std::size_t>(rows) * cols, 0.0f, 3.0f, 23);
    const std::vector<float> startWeight = randomFloats(static_cast<std::size_t>(rows) * cols, 0.0f, 3.0f, 29);

    // A half-open range of image columns, from first up to but not including end.
    struct Stripe {
      int first;
      int end;
    };
    for (const bool withOffsets : {true, false}) {
      // The stripes are the full width, one that cuts both sides, and the last column alone, which
      // many blocks miss entirely.
      for (const Stripe stripe : {Stripe{0, cols}, Stripe{3, cols - 2}, Stripe{cols - 1, cols}}) {
        SCOPED_TRACE((withOffsets ? "offsets, columns " : "no offsets, columns ") + std::to_string(stripe.first) +
                     " to " + std::to_string(stripe.end));
        std::vector<float> expectedNumerator = startNumerator, expectedWeight = startWeight;
        for (int s = 0; s < n; ++s) {
          // The stripe is converted to columns of the block. For 8x8 blocks the image has 14
          // columns, so stripe 3 to 12 leaves columns 3 to 7 of a block at column 0, and columns 0
          // to 5 of a block at column 6.
          const int first = std::max(0, stripe.first - blockColumns[s]);
          const int end = std::min(n1, stripe.end - blockColumns[s]);
          // A block outside the stripe adds nothing. With stripe 13 to 14, a block at column 0
          // gets first 13 and end 8.
          if (first >= end) continue;
          if (withOffsets) {
            accumulateBlockColumns<0, true>(expectedNumerator.data(), expectedWeight.data(), rows, blockRows[s],
                                            blockColumns[s], blocks.data() + s * count, offsets[s], window.data(),
                                            n1, first, end);
          } else {
            accumulateBlockColumns<0, false>(expectedNumerator.data(), expectedWeight.data(), rows, blockRows[s],
                                             blockColumns[s], blocks.data() + s * count, 0.0f, window.data(), n1,
                                             first, end);
          }
        }
        forEveryTarget([&] {
          std::vector<float> numerator = startNumerator, weight = startWeight;
          // The kernel receives whole blocks and the stripe in image columns, so it must do the
          // clipping that the scalar loop above does by hand.
          accumulateBlocksInVectors(
              AccumulationTarget{numerator.data(), weight.data(), rows, stripe.first, stripe.end},
              PlacedBlocks{n, blockRows.data(), blockColumns.data(), blocks.data(),
                           withOffsets ? offsets.data() : nullptr, window.data(), n1});
          EXPECT_EQ(firstBitDifference(numerator, expectedNumerator), -1);
          EXPECT_EQ(firstBitDifference(weight, expectedWeight), -1);
        });
      }
    }
  }
}

std::vector<float> asVector(const std::array<float, 64>& a) { return {a.begin(), a.end()}; }

// One stage configuration, together with the processing variant that the run must report.
struct StageCase {
  const char* name;
  bool wiener;
  int blockSize;
  // An index into the choices array of the test below. It is read only for block size 8; other
  // sizes keep the matrices from dctStageMatrices.
  int matrix;  // 0: the DCT, 1: W2, 2: W3, 3: the transposed DCT
  bool forceGeneric;
  // Checked so that a case cannot pass by quietly running some other variant than the one it is
  // meant to cover.
  ProcessingVariant expected;
};

// Whole stage runs with the vector kernels give the scalar reference's
// result bit for bit, sequential and threaded, in every variant whose band
// fill, inverse transforms or aggregation run in vectors.
TEST(VectorKernels, StagesEqualTheScalarReference) {
  const PlanarImage clean = readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut_crop48x40.ppm");
  const std::vector<double> noisy = addGaussianNoise(clean.values, 0.1, 21);
  // The variant follows from the stage, the block size, the matrix and the force flag together.
  // The DCT gives Haar8 in the first stage but Dct8 in the Wiener stage, its transpose falls back
  // to Haar8 there, and forcing turns W2 from BiorTwoLevel8 into HaarGeneric.
  const StageCase cases[] = {
      {"first stage W2", false, 8, 1, false, ProcessingVariant::BiorTwoLevel8},
      {"first stage W3", false, 8, 2, false, ProcessingVariant::BiorThreeLevel8},
      {"first stage DCT", false, 8, 0, false, ProcessingVariant::Haar8},
      {"first stage generic", false, 8, 1, true, ProcessingVariant::HaarGeneric},
      {"first stage block 7", false, 7, 0, false, ProcessingVariant::HaarGeneric},
      {"first stage block 17", false, 17, 0, false, ProcessingVariant::HaarGeneric},
      {"Wiener DCT", true, 8, 0, false, ProcessingVariant::Dct8},
      {"Wiener transposed DCT", true, 8, 3, false, ProcessingVariant::Haar8},
      {"Wiener generic", true, 8, 0, true, ProcessingVariant::HaarGeneric},
      {"Wiener block 9", true, 9, 0, false, ProcessingVariant::Haar9},
  };
  // The clean image serves as the pilot, so the Wiener cases do not depend on a first-stage
  // result.
  const std::vector<float> pilot(clean.values.begin(), clean.values.end());
  for (const StageCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StageMatrices m = testing::dctStageMatrices(c.blockSize, 3);
    if (c.blockSize == 8) {
      const std::vector<float> dct = asVector(dctMatrix8());
      std::vector<float> dctT(64);
      for (int i = 0; i < 8; ++i) {
        // Swaps the two indices: the element at position 1 of the DCT moves to position 8.
        for (int j = 0; j < 8; ++j) dctT[j + 8 * i] = dct[i + 8 * j];
      }
      const std::vector<float> choices[] = {dct, asVector(biorTwoLevelMatrix()), asVector(biorThreeLevelMatrix()),
                                            dctT};
      // Forward and inverse both receive the same array, so each choice is switched for both
      // directions at once.
      m.forward = choices[c.matrix];
      m.inverse = choices[c.matrix];
    }
    for (const int threads : {1, 3}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      StageOptions vector;
      vector.forceGenericVariant = c.forceGeneric;
      vector.threads = threads;
      // Copied only after the force flag and thread count are set, so the two runs differ in
      // scalarKernels alone.
      StageOptions scalar = vector;
      scalar.scalarKernels = true;
      std::vector<float> a(noisy.size()), b(noisy.size());
      ProcessingVariant variant;
      if (c.wiener) {
        WienerColorParameters p = testing::wienerParameters(m, c.blockSize, 0.1f);
        p.fullSearchPeriod = 2;
        // The variant is taken from the vector run; both runs share the same input and parameters.
        variant = quorvelWienerColor(noisy, pilot, clean.shape, p, a, vector);
        quorvelWienerColor(noisy, pilot, clean.shape, p, b, scalar);
      } else {
        ThrColorParameters p = testing::thrParameters(m, c.blockSize, 0.1f);
        p.fullSearchPeriod = 2;
        variant = quorvelThrColor(noisy, clean.shape, p, a, vector);
        quorvelThrColor(noisy, clean.shape, p, b, scalar);
      }
      // Comparing names rather than enum values makes a failure readable.
      EXPECT_EQ(variantName(variant), variantName(c.expected));
      // The threaded runs must match exactly too, so the order in which contributions are summed
      // may not differ between the vector and scalar runs in a way that changes rounding.
      EXPECT_EQ(firstBitDifference(a, b), -1);
    }
  }
}

}  // namespace
}  // namespace quorvel
