#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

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

// An output of `required` values given `length` values.
std::optional<std::string> outputLengthBroken(std::size_t length, std::size_t required);

}  // namespace quorvel
