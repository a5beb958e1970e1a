#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/argument_limits.h"
#include "core/stage_plan.h"

namespace quorvel {

// What the limits both stages share look at: the image's shape and length
// and the shared parameters.
struct StageCall {
  ImageShape shape;
  std::size_t imageLength = 0;
  const StageParameters* parameters = nullptr;
};

// The limits both stages share, in the order they are checked: the image,
// the block and search sizes, the arrays' lengths, the index ranges.
std::span<const ArgumentLimit<StageCall>> stageLimits();

// The geometry of a call within stageLimits().
StageGeometry stageGeometryOf(ImageShape shape, const StageParameters& parameters);

// The caller's stack matrices, checked for every group size the call can
// use when forward matrices are given (a stage lists these three in its
// table): the inverse list given, and each list complete.
std::optional<std::string> inverseStackMatricesMissing(const StageParameters& parameters);
std::optional<std::string> forwardStackMatricesBroken(const StageParameters& parameters);
std::optional<std::string> inverseStackMatricesBroken(const StageParameters& parameters);

// The limits on the values both stages share, checked after each stage's
// own limits: a NaN match threshold, non-finite entries of the matrices,
// window, scales and stack matrices the call reads.
std::span<const ArgumentLimit<StageCall>> stageValueLimits();

// Every value finite and within +-kLargestSampleMagnitude; the message names
// the first offending pixel.
std::optional<std::string> samplesBroken(std::span<const double> values, ImageShape shape);
std::optional<std::string> samplesBroken(std::span<const float> values, ImageShape shape);

// The first non-finite entry of values[0 ... count - 1].
std::optional<std::string> entriesNonFinite(std::span<const float> values, std::size_t count);

// The group weights of a stage lie within [smallestGroupWeight,
// largestGroupWeight]; the window must keep every weighted entry a positive
// normal single and every pixel's weight sum finite, or a pixel ends as 0/0
// or inf/inf. `weightsFrom` says what sets the weights, for the message.
std::optional<std::string> aggregationWindowBroken(const StageParameters& parameters, const StageGeometry& geometry,
                                                   double smallestGroupWeight, double largestGroupWeight,
                                                   std::string_view weightsFrom);

// An output of `required` values given `length` values.
std::optional<std::string> outputLengthBroken(std::size_t length, std::size_t required);

}  // namespace quorvel
