/*
 * Entry points of the first, hard-thresholding stage for colour images: they check a call, turn it
 * into a plan, and run that plan. Whole-image and row-streamed calls are both packed into one call
 * record and share the same checks and planning. The plan keeps raw pointers to the caller's image
 * and threshold weights, so these must outlive the run. The run then turns the variant stored in
 * the plan into template arguments and hands over to the generic stage code. The one-call entry
 * does both steps with memory of its own.
 */
#include "thr_module/thr_color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "core/argument_limits.h"
#include "core/stage_limits.h"
#include "core/stage_threads.h"
#include "core/variant_dispatch.h"
#include "thr_module/thr_stage.h"

namespace quorvel {
namespace {

// What the first stage's own limits look at.
struct ThrCall {
  StageCall stage;
  const ThrColorParameters* parameters = nullptr;
  // Empty for a streamed call, which has no whole image at planning time.
  std::span<const double> noisyImage;
  std::size_t outputLength = 0;
  bool rowsStreamed = false;  // the image comes row by row; its caller checks its values
};

using Broken = std::optional<std::string>;

// An empty result means the limit holds; otherwise the text says what is wrong, and the limit
// table supplies the argument's name.
Broken notFinite(float value) {
  if (std::isfinite(value)) return std::nullopt;
  return "must be finite, got " + formatNumber(value);
}

// On the Haar path groups above two blocks read entries 3 and 7 as level factors.
std::size_t thresholdWeightsRead(const ThrColorParameters& p) {
  // Widening before the multiplication keeps the square from overflowing int.
  const std::size_t coefficients = static_cast<std::size_t>(p.blockSize) * static_cast<std::size_t>(p.blockSize);
  const bool haarPath = p.stackMatrices.forward.empty();
  // Small blocks have fewer entries than the level factors need: blockSize 2 has 4 coefficients,
  // but entry 7 is read, so 8 are required. From blockSize 3 on, the 9 or more coefficients
  // already cover it.
  return haarPath && p.maxGroupSize >= 4 ? std::max<std::size_t>(coefficients, 8) : coefficients;
}

// After the limits both stages share (stageLimits), in this order.
const std::array<ArgumentLimit<ThrCall>, 8> kThrLimits{{
    {"basicEstimate", [](const ThrCall& c) { return outputLengthBroken(c.outputLength, c.stage.imageLength); }},
    {"inverseStackMatrices", [](const ThrCall& c) { return inverseStackMatricesMissing(*c.parameters); }},
    {"forwardStackMatrices", [](const ThrCall& c) { return forwardStackMatricesBroken(*c.parameters); }},
    {"inverseStackMatrices", [](const ThrCall& c) { return inverseStackMatricesBroken(*c.parameters); }},
    {"noiseSigma", [](const ThrCall& c) { return notFinite(c.parameters->noiseSigma); }},
    {"hardThresholdFactor", [](const ThrCall& c) { return notFinite(c.parameters->hardThresholdFactor); }},
    {"thresholdWeights",
     [](const ThrCall& c) -> Broken {
       const std::size_t required = thresholdWeightsRead(*c.parameters);
       if (c.parameters->thresholdWeights.size() >= required) return std::nullopt;
       return "must hold at least " + std::to_string(required) +
              " values (blockSize^2, and 8 for the level factors of groups above two blocks), got " +
              std::to_string(c.parameters->thresholdWeights.size());
     }},
    {"thresholdWeights",
     [](const ThrCall& c) {
       // Reads as many entries as the size check before it has established, so the two must stay
       // in this order.
       return entriesNonFinite(c.parameters->thresholdWeights, thresholdWeightsRead(*c.parameters));
     }},
}};

// After the value limits both stages share (stageValueLimits).
const std::array<ArgumentLimit<ThrCall>, 2> kThrValueLimits{{
    {"noisyImage",
     [](const ThrCall& c) -> Broken {
       if (c.rowsStreamed) return std::nullopt;
       return samplesBroken(c.noisyImage, c.stage.shape);
     }},
    {"aggregationWindow",
     [](const ThrCall& c) {
       // The weight is 1 / c, c counting the retained coefficients from 1.
       const ThrColorParameters& p = *c.parameters;
       // The geometry's group size is used here rather than the parameter, so the bound follows
       // the size the stage is planned with.
       const StageGeometry g = stageGeometryOf(c.stage.shape, p);
       // With blockSize 8 and groups of 16 this is 1 + 16 * 64 = 1025, so the window is checked
       // against weights from 1/1025 up to 1, the weight when nothing but the first mean
       // coefficient is kept. The product is formed in double, clear of int overflow.
       const double mostRetained = 1.0 + static_cast<double>(g.maxGroupSize) * p.blockSize * p.blockSize;
       return aggregationWindowBroken(p, g, 1.0 / mostRetained, 1.0, "the retained-coefficient counts");
     }},
}};

// Every limit of a call, in order; throws ArgumentError for the first broken.
void checkThrCall(const ThrCall& call) {
  // The order decides which argument is reported when several are broken. It also lets later
  // limits build on earlier ones: the value limits read samples and derive the geometry from a
  // shape and parameters that have passed the first two groups.
  checkLimits(call.stage, stageLimits());
  checkLimits<ThrCall>(call, kThrLimits);
  checkLimits(call.stage, stageValueLimits());
  checkLimits<ThrCall>(call, kThrValueLimits);
}

}  // namespace

namespace {

StagePlan planThrCall(const ThrCall& call, const StageOptions& options) {
  const ThrColorParameters& p = *call.parameters;
  const std::span<const double> noisyImage = call.noisyImage;
  const ImageShape shape = call.stage.shape;
  StagePlan plan;
  // Must come before the geometry and the variant are derived, since both use the parameters being
  // checked.
  checkThrCall(call);
  plan.geometry = stageGeometryOf(shape, p);
  const bool stackMatrices = !p.stackMatrices.forward.empty();
  plan.variant = selectThrVariant(p.blockSize, p.forwardMatrix, stackMatrices);
  // Replaced before the kernels are chosen, because their choice depends on the block size fixed
  // by the final variant.
  if (options.forceGenericVariant) plan.variant = genericVariantOf(plan.variant);
  const bool vectorKernels = !options.scalarKernels;
  plan.inputs.kernels = chooseStageKernels(vectorKernels, ThrStage::kMeansInDistance,
                                           variantShape(plan.variant).blockSize, p.blockSize);
  // Stored without a copy; null for a streamed call, whose rows arrive through the stream at run
  // time.
  plan.inputs.noisyImage = noisyImage.data();
  // A null group kernel selects the scalar reference, so the scalarKernels option governs this
  // kernel as well as the shared ones.
  storeStageInputs(plan.stageInputs, ThrInputs{p.hardThresholdFactor, p.wideStepCount, p.thresholdWeights.data(),
                                               vectorKernels ? chosenThrGroupKernel() : nullptr});
  completePlan(plan, p, ThrStage::stageBandValuesPerBlock(p.blockSize));
  planThreads(plan, options);
  return plan;
}

}  // namespace

StagePlan planThrColor(std::span<const double> noisyImage, ImageShape shape, const ThrColorParameters& p,
                       std::size_t outputLength, const StageOptions& options) {
  return planThrCall(ThrCall{StageCall{shape, noisyImage.size(), &p}, &p, noisyImage, outputLength}, options);
}

StagePlan planThrColorRows(ImageShape shape, const ThrColorParameters& p, const StageOptions& options) {
  const std::size_t length = imageLengthOf(shape);
  // Both lengths come from the shape, so the length limits compare equal values; the final `true`
  // skips the sample check, which the caller does row by row.
  return planThrCall(ThrCall{StageCall{shape, length, &p}, &p, {}, length, true}, options);
}

std::size_t thrColorPeakBytes(const StagePlan& plan) {
  return stageRunPeakBytes(plan, ThrStage::stageBandValuesPerBlock(plan.geometry.blockSize),
                           ThrStage::kAdaptiveColumnStep);
}

void runThrColorPlan(const StagePlan& plan, const StageBuffers& buffers, float* output, const StageOptions& options,
                     const StageStream* stream) {
  // An explicit precision in the options wins over the variant's own default.
  const WeightPrecision precision = options.weightPrecision.value_or(weightPrecisionOf(plan.variant));
  const ProgressReport progress = options.progress;
  // Must name the same type that planning stored.
  const ThrInputs stageInputs = loadStageInputs<ThrInputs>(plan.stageInputs);
  using enum ProcessingVariant;
  // Block size and transforms become compile-time constants in each instance. Dct8, Haar7 and
  // Haar11 are not listed: first-stage selection sends a DCT matrix to Haar8, and sizes 7 and 11
  // to the generic variant.
  withVariant<Matrix8, MatrixGeneric, BiorTwoLevel8, BiorThreeLevel8, Haar8, Haar9, Haar10>(
      plan.variant, [&]<int kBlockSize, StackTransform kStack, BlockTransform kBlock>() {
        runStage<ThrStage, kBlockSize, kStack, kBlock>(plan.geometry, plan.inputs, stageInputs, buffers, output,
                                                       precision, progress, plan.threads, stream);
      });
}

ProcessingVariant quorvelThrColor(std::span<const double> noisyImage, ImageShape shape, const ThrColorParameters& p,
                                  std::span<float> basicEstimate, const StageOptions& options) {
  // Passing the output's size lets a wrong length throw here, before working memory is set up or
  // anything is written.
  const StagePlan plan = planThrColor(noisyImage, shape, p, basicEstimate.size(), options);
  runWithOwnMemory(plan, [&](const StageBuffers& buffers) {
    runThrColorPlan(plan, buffers, basicEstimate.data(), options);
  });
  // Tells the caller which path ran, which can differ from what the block size alone suggests.
  return plan.variant;
}

}  // namespace quorvel
