/*
 * Checks, plans and runs the Wiener stage, which filters the noisy image with the basic estimate
 * as its pilot. Whole-image and streamed calls are both packed into one call record, which passes
 * four ordered groups of limits before anything is derived from it. The resulting plan holds
 * geometry, variant, kernels and thread count, and points at the caller's images rather than
 * owning them. A run unpacks the plan and enters the core's stage loop with block size and
 * transforms fixed at compile time. The one-call entry point plans first, then runs on memory
 * allocated for that run.
 */
#include "wiener_module/wiener_color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/argument_limits.h"
#include "core/stage_limits.h"
#include "core/stage_threads.h"
#include "core/variant_dispatch.h"
#include "wiener_module/wiener_filter.h"
#include "wiener_module/wiener_stage.h"

namespace quorvel {
namespace {

// What the Wiener stage's own limits look at.
struct WienerCall {
  StageCall stage;
  const WienerColorParameters* parameters = nullptr;
  std::span<const double> noisyImage;
  std::span<const float> basicEstimate;
  std::size_t outputLength = 0;
  bool rowsStreamed = false;  // both images come row by row; their caller checks their values
};

using Broken = std::optional<std::string>;

// Wiener factors of finite pilots lie between the factor of a zero pilot,
// bias / variance, and 1; S sums the squares of one to 64 blocks' factors.
// S must stay a positive finite single and the weights 1 / S must suit the
// window.
struct WienerWeights {
  double smallest = std::numeric_limits<double>::max();
  double largest = 0.0;
  Broken broken;  // the first channel whose sums leave single precision
};

// Bounds the group weights 1 / S over the channels. For 8 x 8 blocks, at most 16 per group and a
// zero-pilot factor of 0.5, S runs from 64 * 0.25 = 16 to 16 * 64 * 1 = 1024, so the weights lie
// between 1/1024 and 1/16. A zero-pilot factor above 1 swaps the roles: 1 then gives the smallest
// sum and the factor the largest.
WienerWeights wienerWeightsOf(const WienerColorParameters& p, const StageGeometry& g) {
  const double coefficients = static_cast<double>(g.blockSize) * g.blockSize;
  WienerWeights weights;
  for (int k = 0; k < g.channels; ++k) {
    const double zeroPilotFactor = kWienerBias / channelNoiseVariance(p.noiseSigma, p.channelNoiseScale[k]);
    const double smallestSum = coefficients * std::pow(std::min(1.0, zeroPilotFactor), 2.0);
    const double largestSum = g.maxGroupSize * coefficients * std::pow(std::max(1.0, zeroPilotFactor), 2.0);
    // The lower bound is the smallest normal single, so a sum that would be subnormal is refused
    // as well as one that would round to zero.
    if (!(smallestSum >= std::numeric_limits<float>::min()) || !(largestSum <= std::numeric_limits<float>::max())) {
      weights.broken = "times channelNoiseScale[" + std::to_string(k) + "] gives Wiener factors from " +
                       formatNumber(std::min(1.0, zeroPilotFactor)) + " to " +
                       formatNumber(std::max(1.0, zeroPilotFactor)) + ", whose squared sums " +
                       formatNumber(smallestSum) + " to " + formatNumber(largestSum) +
                       " leave single precision; got noiseSigma " + formatNumber(p.noiseSigma) +
                       ", channelNoiseScale " + formatNumber(p.channelNoiseScale[k]);
      // The bounds cover only the channels before this one, so callers must look at `broken`
      // before they use them.
      return weights;
    }
    // The reciprocal turns the order round: the largest sum gives the smallest weight.
    weights.smallest = std::min(weights.smallest, 1.0 / largestSum);
    weights.largest = std::max(weights.largest, 1.0 / smallestSum);
  }
  return weights;
}

// After the limits both stages share (stageLimits), in this order.
const std::array<ArgumentLimit<WienerCall>, 7> kWienerLimits{{
    {"basicEstimate",
     [](const WienerCall& c) -> Broken {
       // A streamed call carries empty spans, so comparing sizes would refuse it.
       if (c.rowsStreamed || c.basicEstimate.size() == c.stage.imageLength) return std::nullopt;
       return "must hold " + std::to_string(c.stage.imageLength) + " values, as the noisy image, got " +
              std::to_string(c.basicEstimate.size());
     }},
    {"finalEstimate", [](const WienerCall& c) { return outputLengthBroken(c.outputLength, c.stage.imageLength); }},
    {"inverseStackMatrices", [](const WienerCall& c) { return inverseStackMatricesMissing(*c.parameters); }},
    {"forwardStackMatrices", [](const WienerCall& c) { return forwardStackMatricesBroken(*c.parameters); }},
    {"inverseStackMatrices", [](const WienerCall& c) { return inverseStackMatricesBroken(*c.parameters); }},
    {"noiseSigma",
     [](const WienerCall& c) -> Broken {
       // Tested ahead of the products below, so that an infinite or NaN sigma is reported by
       // itself and not as a fault of one channel's scale.
       if (std::isfinite(c.parameters->noiseSigma)) return std::nullopt;
       return "must be finite, got " + formatNumber(c.parameters->noiseSigma);
     }},
    // The factors divide by the channel's noise variance: it must be
    // positive and finite, also after rounding to single.
    {"noiseSigma",
     [](const WienerCall& c) -> Broken {
       const WienerColorParameters& p = *c.parameters;
       for (int k = 0; k < c.stage.shape.channels; ++k) {
         // The level is tested apart from its square because squaring loses the sign. The square
         // has to be tested too: a level of 1e-25 is positive, but 1e-50 rounds to zero in single
         // precision.
         const double level = static_cast<double>(p.noiseSigma) * p.channelNoiseScale[k];
         const float variance = channelNoiseVariance(p.noiseSigma, p.channelNoiseScale[k]);
         if (!(level > 0.0) || !std::isfinite(level) || !(variance > 0.0f) || !std::isfinite(variance)) {
           return "times channelNoiseScale[" + std::to_string(k) + "] must give a positive finite noise " +
                  "level whose square is a positive finite single; got noiseSigma " + formatNumber(p.noiseSigma) +
                  ", channelNoiseScale " + formatNumber(p.channelNoiseScale[k]);
         }
       }
       return std::nullopt;
     }},
}};

// After the value limits both stages share (stageValueLimits).
const std::array<ArgumentLimit<WienerCall>, 4> kWienerValueLimits{{
    {"noiseSigma",
     [](const WienerCall& c) {
       // The division by the variance relies on kWienerLimits having passed: by now each channel's
       // variance is positive and finite.
       return wienerWeightsOf(*c.parameters, stageGeometryOf(c.stage.shape, *c.parameters)).broken;
     }},
    {"aggregationWindow",
     [](const WienerCall& c) {
       const StageGeometry g = stageGeometryOf(c.stage.shape, *c.parameters);
       // The noiseSigma entry above has already refused a call with `broken` set, so both bounds
       // cover all channels here.
       const WienerWeights weights = wienerWeightsOf(*c.parameters, g);
       return aggregationWindowBroken(*c.parameters, g, weights.smallest, weights.largest,
                                      "the noise level's Wiener factors");
     }},
    {"noisyImage",
     [](const WienerCall& c) -> Broken {
       // The empty span of a streamed call has no samples to read.
       if (c.rowsStreamed) return std::nullopt;
       return samplesBroken(c.noisyImage, c.stage.shape);
     }},
    {"basicEstimate",
     [](const WienerCall& c) -> Broken {
       if (c.rowsStreamed) return std::nullopt;
       return samplesBroken(c.basicEstimate, c.stage.shape);
     }},
}};

// Every limit of a call, in order; throws ArgumentError for the first broken.
void checkWienerCall(const WienerCall& call) {
  // The order matters: the value limits compute geometry and weights from parameters that the
  // first two groups have already passed.
  checkLimits(call.stage, stageLimits());
  checkLimits<WienerCall>(call, kWienerLimits);
  checkLimits(call.stage, stageValueLimits());
  checkLimits<WienerCall>(call, kWienerValueLimits);
}

}  // namespace

namespace {

// The pilot pointer is passed beside the call because a streamed call has an empty basicEstimate,
// while its pilot rows live in memory of the caller.
StagePlan planWienerCall(const WienerCall& call, const float* pilot, const StageOptions& options) {
  const WienerColorParameters& p = *call.parameters;
  const ImageShape shape = call.stage.shape;
  StagePlan plan;
  // Nothing is derived from the parameters until this returns; a broken limit leaves by exception
  // with no plan made.
  checkWienerCall(call);
  plan.geometry = stageGeometryOf(shape, p);
  plan.variant = selectWienerVariant(p.blockSize, p.forwardMatrix, !p.stackMatrices.forward.empty());
  // Must come before the kernels are chosen, since they depend on the block size of the final
  // variant.
  if (options.forceGenericVariant) plan.variant = genericVariantOf(plan.variant);
  const bool vectorKernels = !options.scalarKernels;
  plan.inputs.kernels = chooseStageKernels(vectorKernels, WienerStage::kMeansInDistance,
                                           variantShape(plan.variant).blockSize, p.blockSize);
  // Null for a streamed call, whose span is empty; whoever holds the rows has to set it.
  plan.inputs.noisyImage = call.noisyImage.data();
  // With scalarKernels set the group kernel stays null, which selects the scalar reference.
  storeStageInputs(plan.stageInputs, WienerInputs{pilot, vectorKernels ? chosenWienerGroupKernel() : nullptr});
  completePlan(plan, p, WienerStage::stageBandValuesPerBlock(p.blockSize));
  planThreads(plan, options);
  return plan;
}

}  // namespace

StagePlan planWienerColor(std::span<const double> noisyImage, std::span<const float> basicEstimate, ImageShape shape,
                          const WienerColorParameters& p, std::size_t outputLength, const StageOptions& options) {
  // The call record and its pointer to p last only for this statement, but the plan keeps both
  // image pointers, so the images must outlive it.
  return planWienerCall(
      WienerCall{StageCall{shape, noisyImage.size(), &p}, &p, noisyImage, basicEstimate, outputLength},
      basicEstimate.data(), options);
}

StagePlan planWienerColorRows(ImageShape shape, const WienerColorParameters& p, const float* pilotRows,
                              const StageOptions& options) {
  // Stands in for both the noisy image's length and the output length, so the shared length checks
  // see matching sizes although no image is at hand.
  const std::size_t length = imageLengthOf(shape);
  return planWienerCall(WienerCall{StageCall{shape, length, &p}, &p, {}, {}, length, true}, pilotRows, options);
}

std::size_t wienerColorPeakBytes(const StagePlan& plan) {
  // Uses the same band size per block as planWienerCall, so the estimate and the planned layout
  // agree.
  return stageRunPeakBytes(plan, WienerStage::stageBandValuesPerBlock(plan.geometry.blockSize),
                           WienerStage::kAdaptiveColumnStep);
}

void runWienerColorPlan(const StagePlan& plan, const StageBuffers& buffers, float* output,
                        const StageOptions& options, const StageStream* stream) {
  // A precision given in the options wins; otherwise the variant decides.
  const WeightPrecision precision = options.weightPrecision.value_or(weightPrecisionOf(plan.variant));
  const ProgressReport progress = options.progress;
  // Must name the same type that planWienerCall stored.
  const WienerInputs stageInputs = loadStageInputs<WienerInputs>(plan.stageInputs);
  using enum ProcessingVariant;
  // runStage is instantiated for the variants listed here, so one that selectWienerVariant or
  // genericVariantOf can newly return needs a place in the list. The thread count comes from the
  // plan, not from the options.
  withVariant<Matrix8, MatrixGeneric, Dct8, Haar7, Haar8, Haar9, Haar10, Haar11>(
      plan.variant, [&]<int kBlockSize, StackTransform kStack, BlockTransform kBlock>() {
        runStage<WienerStage, kBlockSize, kStack, kBlock>(plan.geometry, plan.inputs, stageInputs, buffers, output,
                                                          precision, progress, plan.threads, stream);
      });
}

ProcessingVariant quorvelWienerColor(std::span<const double> noisyImage, std::span<const float> basicEstimate,
                                     ImageShape shape, const WienerColorParameters& p, std::span<float> finalEstimate,
                                     const StageOptions& options) {
  // Planning checks the length of finalEstimate too, so a refused call throws before working
  // memory is allocated or any output is written.
  const StagePlan plan = planWienerColor(noisyImage, basicEstimate, shape, p, finalEstimate.size(), options);
  runWithOwnMemory(plan, [&](const StageBuffers& buffers) {
    runWienerColorPlan(plan, buffers, finalEstimate.data(), options);
  });
  return plan.variant;
}

}  // namespace quorvel
