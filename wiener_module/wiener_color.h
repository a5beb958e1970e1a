#pragma once

#include <span>

#include "core/processing_variant.h"
#include "core/stage_plan.h"

namespace quorvel {

// Parameters of the Wiener stage, named as the module's arguments.
struct WienerColorParameters : StageParameters {};

// Checks every limit of the call and lays out its memory; throws
// ArgumentError. The plan refers to the caller's arrays and parameters.
StagePlan planWienerColor(std::span<const double> noisyImage, std::span<const float> basicEstimate, ImageShape shape,
                          const WienerColorParameters& parameters, std::size_t outputLength,
                          const StageOptions& options = {});

// Runs a plan on memory the caller allocated (prepareBuffers), with the
// thread count the plan was made for (options.threads is not read again).
void runWienerColorPlan(const StagePlan& plan, const StageBuffers& buffers, float* finalEstimate,
                        const StageOptions& options = {});

// The Wiener stage: the noisy image (M x N x K doubles) filtered with the
// basic estimate (M x N x K singles) as pilot gives the final estimate.
// Returns the variant that ran.
ProcessingVariant quorvelWienerColor(std::span<const double> noisyImage, std::span<const float> basicEstimate,
                                     ImageShape shape, const WienerColorParameters& parameters,
                                     std::span<float> finalEstimate, const StageOptions& options = {});

}  // namespace quorvel
