#include "wiener_module/wiener_color.h"

#include <cmath>
#include <string>

#include "core/argument_error.h"
#include "core/stage_threads.h"
#include "core/variant_dispatch.h"
#include "wiener_module/wiener_stage.h"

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

}  // namespace

StagePlan planWienerColor(std::span<const double> noisyImage, std::span<const float> basicEstimate, ImageShape shape,
                          const WienerColorParameters& p, std::size_t outputLength, const StageOptions& options) {
  StagePlan plan;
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
  plan.variant = selectWienerVariant(p.blockSize, p.forwardMatrix, !p.stackMatrices.forward.empty());
  if (options.forceGenericVariant) plan.variant = genericVariantOf(plan.variant);
  plan.inputs.vectorKernels = !options.scalarKernels;
  plan.inputs.noisyImage = noisyImage.data();
  storeStageInputs(plan.stageInputs, WienerInputs{basicEstimate.data()});
  completePlan(plan, p, WienerStage::stageBandValuesPerBlock(p.blockSize));
  planThreads(plan, options);
  return plan;
}

void runWienerColorPlan(const StagePlan& plan, const StageBuffers& buffers, float* output,
                        const StageOptions& options) {
  const WeightPrecision precision = options.weightPrecision.value_or(weightPrecisionOf(plan.variant));
  const ProgressReport progress = options.progress;
  const WienerInputs stageInputs = loadStageInputs<WienerInputs>(plan.stageInputs);
  using enum ProcessingVariant;
  withVariant<Matrix8, MatrixGeneric, Dct8, Haar7, Haar8, Haar9, Haar10, Haar11>(
      plan.variant, [&]<int kBlockSize, StackTransform kStack, BlockTransform kBlock>() {
        runStage<WienerStage, kBlockSize, kStack, kBlock>(plan.geometry, plan.inputs, stageInputs, buffers, output,
                                                          precision, progress, plan.threads);
      });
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
