#pragma once

#include <span>

#include "core/processing_variant.h"
#include "core/stage_plan.h"
#include "core/stage_stream.h"

namespace quorvel {

// Parameters of the Wiener stage, named as the module's arguments.
struct WienerColorParameters : StageParameters {};

// Checks every limit of the call and lays out its memory; throws
// ArgumentError. The plan refers to the caller's arrays and parameters.
StagePlan planWienerColor(std::span<const double> noisyImage, std::span<const float> basicEstimate, ImageShape shape,
                          const WienerColorParameters& parameters, std::size_t outputLength,
                          const StageOptions& options = {});

// The plan of a streamed run: both images come row by row, so their values
// are not checked here (the caller checks the noisy rows as they arrive).
// The basic estimate's rows are read from `pilotRows`, laid out as the noisy
// image (the caller sets plan.inputs.noisyImage and imageRows to its rings).
StagePlan planWienerColorRows(ImageShape shape, const WienerColorParameters& parameters, const float* pilotRows,
                              const StageOptions& options = {});

// Runs a plan on memory the caller allocated (prepareBuffers), with the
// thread count the plan was made for (options.threads is not read again).
// With a stream, finalEstimate and the weight planes are its window of
// stream->windowRows rows (stage_stream.h).
void runWienerColorPlan(const StagePlan& plan, const StageBuffers& buffers, float* finalEstimate,
                        const StageOptions& options = {}, const StageStream* stream = nullptr);

// The most bytes a run of the plan allocates itself (runWithOwnMemory and
// the threaded run's own bands, working blocks and records), the output
// not counted.
std::size_t wienerColorPeakBytes(const StagePlan& plan);

// The Wiener stage: the noisy image (M x N x K doubles) filtered with the
// basic estimate (M x N x K singles) as pilot gives the final estimate.
// Returns the variant that ran.
ProcessingVariant quorvelWienerColor(std::span<const double> noisyImage, std::span<const float> basicEstimate,
                                     ImageShape shape, const WienerColorParameters& parameters,
                                     std::span<float> finalEstimate, const StageOptions& options = {});

}  // namespace quorvel
