#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/stage_threads.h"
#include "thr_module/thr_stage.h"
#include "wiener_module/wiener_stage.h"
#include "denoise/image_utils.h"
#include "denoise/transform_matrices.h"
#include "tests/test_support.h"

namespace quorvel {
namespace {

using testing::firstBitDifference;

struct ThreadCase {
  const char* name;
  int blockSize;
  int searchHalfWidth;
  int refStep;
  int fullSearchPeriod;
  int predictiveHalfWidth;
  int wideStepCount;
  bool forceGeneric;
  bool stackMatrices;
};

// Every thread count gives the sequential result bit for bit, in both
// stages: on a 96x80 image whose band ring wraps many times, with full and
// predictive searches, widened column steps, fixed-size, fast and generic
// variants, and a search window that holds nearly every block row.
TEST(StageThreads, EveryThreadCountGivesTheSequentialResult) {
  const PlanarImage clean = readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut_crop96x80.ppm");
  const std::vector<double> noisy = addGaussianNoise(clean.values, 0.1, 5);
  std::vector<std::vector<float>> haar(32);
  for (int n = 1; n <= 32; n *= 2) haar[n - 1] = haarMatrix(n);

  const ThreadCase cases[] = {
      {"fixed size, full search", 8, 5, 3, 1, 0, 8, false, false},
      {"fixed size, predictive search, widened steps", 8, 5, 3, 3, 2, 30, false, false},
      {"generic, predictive search", 8, 4, 2, 2, 1, 8, true, false},
      {"generic block 5, one ring row", 5, 0, 3, 2, 1, 8, false, false},
      {"search window over nearly all rows", 6, 40, 4, 4, 2, 12, false, false},
      {"stack matrices, predictive search", 8, 6, 3, 2, 1, 8, false, true},
      {"predictive search, period beside the step", 8, 5, 3, 2, 1, 8, false, false},
      {"full search only at column 0", 8, 5, 2, 100, 1, 8, false, false},
  };
  for (const ThreadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::StageMatrices m = testing::dctStageMatrices(c.blockSize, 3);
    ThrColorParameters thr = testing::thrParameters(m, c.blockSize, 0.1f);
    WienerColorParameters wiener = testing::wienerParameters(m, c.blockSize, 0.1f);
    for (StageParameters* p : {static_cast<StageParameters*>(&thr), static_cast<StageParameters*>(&wiener)}) {
      p->searchHalfWidth = c.searchHalfWidth;
      p->refStep = c.refStep;
      p->fullSearchPeriod = c.fullSearchPeriod;
      p->predictiveHalfWidth = c.predictiveHalfWidth;
      if (c.stackMatrices) {
        p->stackMatrices.forward.assign(haar.begin(), haar.end());
        p->stackMatrices.inverse.assign(haar.begin(), haar.end());
      }
    }
    thr.wideStepCount = c.wideStepCount;

    StageOptions options;
    options.forceGenericVariant = c.forceGeneric;
    std::vector<float> basic(noisy.size());
    std::vector<float> final(noisy.size());
    quorvelThrColor(noisy, clean.shape, thr, basic, options);
    quorvelWienerColor(noisy, basic, clean.shape, wiener, final, options);

    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      options.threads = threads;
      std::vector<float> basicThreaded(noisy.size());
      std::vector<float> finalThreaded(noisy.size());
      quorvelThrColor(noisy, clean.shape, thr, basicThreaded, options);
      quorvelWienerColor(noisy, basic, clean.shape, wiener, finalThreaded, options);
      EXPECT_EQ(firstBitDifference(basic, basicThreaded), -1);
      EXPECT_EQ(firstBitDifference(final, finalThreaded), -1);
    }
  }
}

struct LayoutCase {
  const char* name;
  bool firstStage;  // else the Wiener stage
  int fullSearchPeriod;
  int threads;
  int chunkPositions;  // 0: the layout's own
  int chunkCount;      // 0: the layout's own
};

// Runs one stage with the generic variant on the given unit layout.
std::vector<float> runWithLayout(const LayoutCase& c, const std::vector<double>& noisy, const std::vector<float>& basic,
                                 ImageShape shape, const ThrColorParameters& thr, const WienerColorParameters& wiener,
                                 const StageOptions& options, UnitLayout* used) {
  std::vector<float> output(noisy.size());
  const StagePlan plan = c.firstStage
                             ? planThrColor(noisy, shape, thr, noisy.size(), options)
                             : planWienerColor(noisy, basic, shape, wiener, noisy.size(), options);
  EXPECT_EQ(plan.variant, ProcessingVariant::HaarGeneric);
  UnitLayout units = unitLayoutOf(
      plan.geometry, c.firstStage ? ThrStage::kAdaptiveColumnStep : WienerStage::kAdaptiveColumnStep, c.threads);
  if (c.chunkPositions > 0) units.chunkPositions = c.chunkPositions;
  if (c.chunkCount > 0) units.chunkCount = c.chunkCount;
  *used = units;
  const WeightPrecision precision = weightPrecisionOf(plan.variant);
  runWithOwnMemory(plan, [&](const StageBuffers& buffers) {
    if (c.firstStage) {
      runStageThreaded<ThrStage, 0, StackTransform::Haar, BlockTransform::Matrices>(
          plan.geometry, plan.inputs, loadStageInputs<ThrInputs>(plan.stageInputs), buffers, output.data(),
          precision, ProgressReport{}, c.threads, units);
    } else {
      runStageThreaded<WienerStage, 0, StackTransform::Haar, BlockTransform::Matrices>(
          plan.geometry, plan.inputs, loadStageInputs<WienerInputs>(plan.stageInputs), buffers, output.data(),
          precision, ProgressReport{}, c.threads, units);
    }
  });
  return output;
}

// On an image three crops wide, rows of the first stage fill chains of
// record chunks and Wiener rows split into segments; with chunks of a few
// positions and pools of one to three chunks, workers wait for chunks in
// the middle of a row. Every layout gives the sequential result.
TEST(StageThreads, ChunksSegmentsAndSmallPoolsGiveTheSequentialResult) {
  const PlanarImage crop = readNetpbm(QUORVEL_FIXTURE_DIR "/astronaut_crop96x80.ppm");
  ImageShape shape = crop.shape;
  shape.cols *= 3;
  std::vector<double> clean;
  const std::size_t plane = static_cast<std::size_t>(crop.shape.rows) * crop.shape.cols;
  for (int k = 0; k < shape.channels; ++k) {
    for (int copy = 0; copy < 3; ++copy) {
      clean.insert(clean.end(), crop.values.begin() + plane * k, crop.values.begin() + plane * (k + 1));
    }
  }
  const std::vector<double> noisy = addGaussianNoise(clean, 0.1, 9);
  const testing::StageMatrices m = testing::dctStageMatrices(8, 3);
  StageOptions options;
  options.forceGenericVariant = true;

  const LayoutCase cases[] = {
      {"first stage, full search", true, 1, 3, 0, 0},
      {"first stage, full search, 8 threads", true, 1, 8, 0, 0},
      {"first stage, full search, short chunks, pool of 1", true, 1, 3, 3, 1},
      {"first stage, full search, short chunks, pool of 2", true, 1, 8, 3, 2},
      {"first stage, predictive search", true, 3, 3, 0, 0},
      {"first stage, predictive search, pool of 3", true, 3, 8, 5, 3},
      {"Wiener, full search, segments", false, 1, 2, 0, 0},
      {"Wiener, full search, segments, 8 threads", false, 1, 8, 0, 0},
      {"Wiener, segments in chunks, pool of 2", false, 1, 3, 2, 2},
      {"Wiener, predictive search, segments", false, 2, 3, 0, 0},
      {"Wiener, predictive search, pool of 1", false, 2, 8, 4, 1},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ThrColorParameters thr = testing::thrParameters(m, 8, 0.1f);
    WienerColorParameters wiener = testing::wienerParameters(m, 8, 0.1f);
    for (StageParameters* p : {static_cast<StageParameters*>(&thr), static_cast<StageParameters*>(&wiener)}) {
      p->searchHalfWidth = 6;
      p->refStep = 3;
      p->fullSearchPeriod = c.fullSearchPeriod;
      p->predictiveHalfWidth = 2;
    }
    thr.wideStepCount = 30;
    std::vector<float> basic(noisy.size());
    quorvelThrColor(noisy, shape, thr, basic, options);
    std::vector<float> sequential(noisy.size());
    if (c.firstStage) {
      sequential = basic;
    } else {
      quorvelWienerColor(noisy, basic, shape, wiener, sequential, options);
    }
    StageOptions threaded = options;
    threaded.threads = c.threads;
    UnitLayout used;
    const std::vector<float> output = runWithLayout(c, noisy, basic, shape, thr, wiener, threaded, &used);
    EXPECT_EQ(firstBitDifference(sequential, output), -1);
    // The layouts the cases are meant to reach.
    const int rowPositions = (shape.cols - 8) / 3 + 1;
    if (c.firstStage) {
      EXPECT_EQ(used.segmentsPerRow, 1);
      EXPECT_LT(used.chunkPositions, rowPositions);
    } else {
      EXPECT_GT(used.segmentsPerRow, 1);
    }
    EXPECT_EQ(used.boundedMembers, c.fullSearchPeriod == 1);
  }
}

// A run whose buffers have no coefficient-major candidate copy (the full
// search then measures one candidate at a time) gives the result of the
// standard run, which has one, sequential and threaded.
TEST(StageThreads, FullSearchWithoutTheCandidateCopyGivesTheSameResult) {
  const ImageShape shape{44, 52, 3};
  const std::vector<double> noisy = testing::randomImage(shape, 11);
  for (int blockSize : {8, 5}) {
    SCOPED_TRACE("block size " + std::to_string(blockSize));
    const testing::StageMatrices m = testing::dctStageMatrices(blockSize, 3);
    ThrColorParameters p = testing::thrParameters(m, blockSize, 0.2f);
    p.searchHalfWidth = 6;
    p.fullSearchPeriod = 2;
    for (int threads : {1, 3}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      StageOptions options;
      options.threads = threads;
      const testing::StageRunResult withoutCopy = testing::runThrKeepingWeights(noisy, shape, p, options);
      std::vector<float> standard(noisy.size());
      quorvelThrColor(noisy, shape, p, standard, options);
      EXPECT_EQ(firstBitDifference(withoutCopy.output, standard), -1);
    }
  }
}

// The weight planes are the caller's in both kinds of run, and a threaded
// run leaves the same sums in them; progress ends with all rows done.
TEST(StageThreads, WeightSumsAndProgressOfAThreadedRun) {
  const ImageShape shape{40, 36, 2};
  const std::vector<double> noisy = testing::randomImage(shape, 3);
  const testing::StageMatrices m = testing::dctStageMatrices(8, 2);
  const ThrColorParameters p = testing::thrParameters(m, 8, 0.1f);

  struct Progress {
    int calls = 0;
    int lastDone = 0;
    int rowCount = 0;
    bool increasing = true;
  } progress;
  StageOptions options;
  options.progress.context = &progress;
  options.progress.callback = [](void* context, int done, int rows) {
    Progress& seen = *static_cast<Progress*>(context);
    seen.increasing = seen.increasing && done > seen.lastDone;
    seen.lastDone = done;
    seen.rowCount = rows;
    ++seen.calls;
  };
  const testing::StageRunResult sequential = testing::runThrKeepingWeights(noisy, shape, p, options);
  const int sequentialCalls = progress.calls;
  progress = Progress{};
  options.threads = 4;
  // A threaded run keeps its own bands: its plan asks the caller for none,
  // and the run below gets none.
  const StagePlan plan = planThrColor(noisy, shape, p, noisy.size(), options);
  EXPECT_EQ(plan.threads, 4);
  EXPECT_EQ(plan.candidateSpectraFloats, 0u);
  EXPECT_EQ(plan.stageBandFloats, 0u);
  const testing::StageRunResult threaded = testing::runThrKeepingWeights(noisy, shape, p, options);

  EXPECT_EQ(firstBitDifference(sequential.output, threaded.output), -1);
  for (int k = 0; k < shape.channels; ++k) {
    EXPECT_EQ(firstBitDifference(sequential.weightPlanes[k], threaded.weightPlanes[k]), -1) << "channel " << k;
  }
  EXPECT_EQ(sequentialCalls, shape.rows - 8 + 1);
  EXPECT_GT(progress.calls, 0);
  EXPECT_TRUE(progress.increasing);
  EXPECT_EQ(progress.lastDone, shape.rows - 8 + 1);
  EXPECT_EQ(progress.rowCount, shape.rows - 8 + 1);
}

}  // namespace
}  // namespace quorvel
