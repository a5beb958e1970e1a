#pragma once

#include <span>

#include "core/processing_variant.h"
#include "core/stage_plan.h"
#include "core/stage_stream.h"

namespace quorvel {

// Parameters of the first stage (hard thresholding), named as the module's
// arguments; integers already rounded, reals already in single precision.
struct ThrColorParameters : StageParameters {
  float hardThresholdFactor = 2.7f;
  int wideStepCount = 0;
  std::span<const float> thresholdWeights;  // N1 x N1, entries 3 and 7 double as level factors
};

// Checks every limit of the call and lays out its memory; throws
// ArgumentError. The plan refers to the caller's arrays and parameters.
StagePlan planThrColor(std::span<const double> noisyImage, ImageShape shape, const ThrColorParameters& parameters,
                       std::size_t outputLength, const StageOptions& options = {});

// The plan of a streamed run: the image comes row by row, so its values
// are not checked here (the caller checks each row as it arrives) and the
// caller sets plan.inputs.noisyImage and imageRows to its ring of rows.
StagePlan planThrColorRows(ImageShape shape, const ThrColorParameters& parameters, const StageOptions& options = {});

// Runs a plan on memory the caller allocated (prepareBuffers), with the
// thread count the plan was made for (options.threads is not read again).
// With a stream, basicEstimate and the weight planes are its window of
// stream->windowRows rows (stage_stream.h).
void runThrColorPlan(const StagePlan& plan, const StageBuffers& buffers, float* basicEstimate,
                     const StageOptions& options = {}, const StageStream* stream = nullptr);

// The most bytes a run of the plan allocates itself (runWithOwnMemory and
// the threaded run's own bands, working blocks and records), the output
// not counted.
std::size_t thrColorPeakBytes(const StagePlan& plan);

// The first stage: the noisy image (M x N x K doubles, column-major) gives the
// basic estimate (M x N x K singles). Returns the variant that ran.
ProcessingVariant quorvelThrColor(std::span<const double> noisyImage, ImageShape shape,
                                  const ThrColorParameters& parameters, std::span<float> basicEstimate,
                                  const StageOptions& options = {});

}  // namespace quorvel
