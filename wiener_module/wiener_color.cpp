#include "wiener_module/wiener_color.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/argument_error.h"
#include "core/stage_threads.h"
#include "wiener_module/wiener_filter.h"

namespace quorvel {
namespace {

// The factors divide by the channel's noise variance: it must be positive
// and finite, also after rounding to single.
void checkNoiseLevels(const WienerColorParameters& p, int channels) {
  if (!std::isfinite(p.noiseSigma)) {
    throwArgumentError("noiseSigma", "must be finite, got " + formatNumber(p.noiseSigma));
  }
  for (int k = 0; k < channels; ++k) {
    const double level = static_cast<double>(p.noiseSigma) * p.channelNoiseScale[k];
    const float variance = channelNoiseVariance(p.noiseSigma, p.channelNoiseScale[k]);
    if (!(level > 0.0) || !std::isfinite(level) || !(variance > 0.0f) || !std::isfinite(variance)) {
      throwArgumentError("noiseSigma",
                         "times channelNoiseScale[" + std::to_string(k) + "] must give a positive finite noise " +
                             "level whose square is a positive finite single; got noiseSigma " +
                             formatNumber(p.noiseSigma) + ", channelNoiseScale " +
                             formatNumber(p.channelNoiseScale[k]));
    }
  }
}

// Wiener factors of finite pilots lie between the factor of a zero pilot,
// bias / variance, and 1; S sums the squares of one to 64 blocks' factors.
// S must stay a positive finite single and the weights 1 / S must suit the
// window.
void checkGroupWeights(const WienerColorParameters& p, const StageGeometry& g) {
  const double coefficients = static_cast<double>(g.blockSize) * g.blockSize;
  double smallestWeight = std::numeric_limits<double>::max();
  double largestWeight = 0.0;
  for (int k = 0; k < g.channels; ++k) {
    const double zeroPilotFactor = kWienerBias / channelNoiseVariance(p.noiseSigma, p.channelNoiseScale[k]);
    const double smallestSum = coefficients * std::pow(std::min(1.0, zeroPilotFactor), 2.0);
    const double largestSum = g.maxGroupSize * coefficients * std::pow(std::max(1.0, zeroPilotFactor), 2.0);
    if (!(smallestSum >= std::numeric_limits<float>::min()) || !(largestSum <= std::numeric_limits<float>::max())) {
      throwArgumentError("noiseSigma",
                         "times channelNoiseScale[" + std::to_string(k) + "] gives Wiener factors from " +
                             formatNumber(std::min(1.0, zeroPilotFactor)) + " to " +
                             formatNumber(std::max(1.0, zeroPilotFactor)) + ", whose squared sums " +
                             formatNumber(smallestSum) + " to " + formatNumber(largestSum) +
                             " leave single precision; got noiseSigma " + formatNumber(p.noiseSigma) +
                             ", channelNoiseScale " + formatNumber(p.channelNoiseScale[k]));
    }
    smallestWeight = std::min(smallestWeight, 1.0 / largestSum);
    largestWeight = std::max(largestWeight, 1.0 / smallestSum);
  }
  checkAggregationWeights(p, g, smallestWeight, largestWeight, "the noise level's Wiener factors");
}

template <int kBlockSize, StackTransform kStack, BlockTransform kBlock>
void runWiener(const StagePlan& plan, const StageBuffers& buffers, float* output, WeightPrecision precision,
               ProgressReport progress, int threads) {
  runStage<StageKind::Wiener, kBlockSize, kStack, kBlock>(plan.geometry, plan.inputs, buffers, output, precision,
                                                          progress, threads);
}

}  // namespace

StagePlan planWienerColor(std::span<const double> noisyImage, std::span<const float> basicEstimate, ImageShape shape,
                          const WienerColorParameters& p, std::size_t outputLength, const StageOptions& options) {
  StagePlan plan;
  plan.stage = StageKind::Wiener;
  plan.geometry = checkStageGeometry(shape, noisyImage.size(), p);
  if (basicEstimate.size() != noisyImage.size()) {
    throwArgumentError("basicEstimate", "must hold " + std::to_string(noisyImage.size()) +
                                            " values, as the noisy image, got " +
                                            std::to_string(basicEstimate.size()));
  }
  if (outputLength != noisyImage.size()) {
    throwArgumentError("finalEstimate", "output must hold " + std::to_string(noisyImage.size()) + " values, got " +
                                            std::to_string(outputLength));
  }
  checkStackMatrices(p);
  checkNoiseLevels(p, shape.channels);
  checkParameterValues(p);
  checkGroupWeights(p, plan.geometry);
  checkSampleValues("noisyImage", noisyImage, shape);
  checkSampleValues("basicEstimate", basicEstimate, shape);
  plan.variant = selectWienerVariant(p.blockSize, p.forwardMatrix, !p.stackMatrices.forward.empty());
  if (options.forceGenericVariant) plan.variant = genericVariantOf(plan.variant);
  plan.inputs.vectorKernels = !options.scalarKernels;
  plan.inputs.noisyImage = noisyImage.data();
  plan.inputs.basicEstimate = basicEstimate.data();
  completePlan(plan, p);
  planThreads(plan, options);
  return plan;
}

void runWienerColorPlan(const StagePlan& plan, const StageBuffers& buffers, float* output,
                        const StageOptions& options) {
  const WeightPrecision precision = options.weightPrecision.value_or(weightPrecisionOf(plan.variant));
  const ProgressReport progress = options.progress;
  const int threads = plan.threads;
  constexpr StackTransform Haar = StackTransform::Haar;
  constexpr StackTransform Stack = StackTransform::Matrices;
  constexpr BlockTransform Plain = BlockTransform::Matrices;
  switch (plan.variant) {
    case ProcessingVariant::Matrix8: return runWiener<8, Stack, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::MatrixGeneric: return runWiener<0, Stack, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::Dct8: return runWiener<8, Haar, BlockTransform::Dct8>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::Haar7: return runWiener<7, Haar, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::Haar8: return runWiener<8, Haar, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::Haar9: return runWiener<9, Haar, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::Haar10: return runWiener<10, Haar, Plain>(plan, buffers, output, precision, progress, threads);
    case ProcessingVariant::Haar11: return runWiener<11, Haar, Plain>(plan, buffers, output, precision, progress, threads);
    default: return runWiener<0, Haar, Plain>(plan, buffers, output, precision, progress, threads);
  }
}

ProcessingVariant quorvelWienerColor(std::span<const double> noisyImage, std::span<const float> basicEstimate,
                                     ImageShape shape, const WienerColorParameters& p, std::span<float> finalEstimate,
                                     const StageOptions& options) {
  const StagePlan plan = planWienerColor(noisyImage, basicEstimate, shape, p, finalEstimate.size(), options);
  runWithOwnMemory(plan, [&](const StageBuffers& buffers) {
    runWienerColorPlan(plan, buffers, finalEstimate.data(), options);
  });
  return plan.variant;
}

}  // namespace quorvel
