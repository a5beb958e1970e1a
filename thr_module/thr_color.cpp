#include "thr_module/thr_color.h"

#include <cmath>
#include <string>

#include "core/argument_error.h"
#include "core/stage_threads.h"

namespace quorvel {
namespace {

void checkThrParameters(const ThrColorParameters& p, bool haarPath) {
  if (!std::isfinite(p.noiseSigma)) {
    throwArgumentError("noiseSigma", "must be finite, got " + formatNumber(p.noiseSigma));
  }
  if (!std::isfinite(p.hardThresholdFactor)) {
    throwArgumentError("hardThresholdFactor", "must be finite, got " + formatNumber(p.hardThresholdFactor));
  }
  const std::size_t coefficients = static_cast<std::size_t>(p.blockSize) * static_cast<std::size_t>(p.blockSize);
  // On the Haar path groups above two blocks read entries 3 and 7 as level factors.
  const std::size_t required = haarPath && p.maxGroupSize >= 4 ? std::max<std::size_t>(coefficients, 8) : coefficients;
  if (p.thresholdWeights.size() < required) {
    throwArgumentError("thresholdWeights",
                       "must hold at least " + std::to_string(required) +
                           " values (blockSize^2, and 8 for the level factors of groups above two blocks), got " +
                           std::to_string(p.thresholdWeights.size()));
  }
  for (std::size_t t = 0; t < required; ++t) {  // the entries the stage reads
    if (!std::isfinite(p.thresholdWeights[t])) {
      throwArgumentError("thresholdWeights", "entries must be finite, got " + formatNumber(p.thresholdWeights[t]) +
                                                 " at index " + std::to_string(t));
    }
  }
}

template <int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runThr(const StagePlan& plan, const StageBuffers& buffers, float* output, WeightPrecision precision,
            ProgressReport progress, int threads) {
  runStage<StageKind::HardThreshold, kBlockSize, kStack, kBlock>(plan.geometry, plan.inputs, buffers, output,
                                                                 precision, progress, threads);
}

}  // namespace

StagePlan planThrColor(std::span<const double> noisyImage, ImageShape shape, const ThrColorParameters& p,
                       std::size_t outputLength, const StageOptions& options) {
  StagePlan plan;
  plan.stage = StageKind::HardThreshold;
  plan.geometry = checkStageGeometry(shape, noisyImage.size(), p);
  if (outputLength != noisyImage.size()) {
    throwArgumentError("basicEstimate", "output must hold " + std::to_string(noisyImage.size()) + " values, got " +
                                            std::to_string(outputLength));
  }
  checkStackMatrices(p);
  const bool stackMatrices = !p.stackMatrices.forward.empty();
  checkThrParameters(p, !stackMatrices);
  checkParameterValues(p);
  checkSampleValues("noisyImage", noisyImage, shape);
  // The weight is 1 / c, c counting the retained coefficients from 1.
  const double mostRetained = 1.0 + static_cast<double>(plan.geometry.maxGroupSize) * p.blockSize * p.blockSize;
  checkAggregationWeights(p, plan.geometry, 1.0 / mostRetained, 1.0, "the retained-coefficient counts");
  plan.variant = selectThrVariant(p.blockSize, p.forwardMatrix, stackMatrices);
  if (options.forceGenericVariant) plan.variant = genericVariantOf(plan.variant);
  plan.inputs.vectorKernels = !options.scalarKernels;
  plan.inputs.noisyImage = noisyImage.data();
  plan.inputs.hardThresholdFactor = p.hardThresholdFactor;
  plan.inputs.wideStepCount = p.wideStepCount;
  plan.inputs.thresholdWeights = p.thresholdWeights.data();
  completePlan(plan, p);
  planThreads(plan, options);
  return plan;
}

void runThrColorPlan(const StagePlan& plan, const StageBuffers& buffers, float* output, const StageOptions& options) {
  const WeightPrecision precision = options.weightPrecision.value_or(weightPrecisionOf(plan.variant));
  const ProgressReport progress = options.progress;
  const int threads = plan.threads;
  constexpr StackTransform Haar = StackTransform::Haar;
  constexpr StackTransform Stack = StackTransform::Matrices;
  constexpr BlockTransform Plain = BlockTransform::Matrices;
  switch (plan.variant) {
    case ProcessingVariant::Matrix8: return runThr<8, Stack, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::MatrixGeneric: return runThr<0, Stack, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::BiorTwoLevel8: return runThr<8, Haar, BlockTransform::BiorTwoLevel>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::BiorThreeLevel8: return runThr<8, Haar, BlockTransform::BiorThreeLevel>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::Haar8: return runThr<8, Haar, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::Haar9: return runThr<9, Haar, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::Haar10: return runThr<10, Haar, Plain>(plan, buffers, output, precision, progress, threads);
    default: return runThr<0, Haar, Plain>(plan, buffers, output, precision, progress, threads);
  }
}

ProcessingVariant quorvelThrColor(std::span<const double> noisyImage, ImageShape shape, const ThrColorParameters& p,
                                  std::span<float> basicEstimate, const StageOptions& options) {
  const StagePlan plan = planThrColor(noisyImage, shape, p, basicEstimate.size(), options);
  runWithOwnMemory(plan, [&](const StageBuffers& buffers) {
    runThrColorPlan(plan, buffers, basicEstimate.data(), options);
  });
  return plan.variant;
}

}  // namespace quorvel
