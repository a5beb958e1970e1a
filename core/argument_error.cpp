/*
 * Turns double arguments into int or float and reports bad ones as an ArgumentError whose text
 * starts with the argument's name.
 */
#include "core/argument_error.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace quorvel {

void throwArgumentError(std::string_view argument, const std::string& message) {
  throw ArgumentError(std::string(argument), std::string(argument) + ": " + message);
}

std::string formatNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

int convertIntegerParameter(double value, std::string_view argument) {
  if (!std::isfinite(value)) {
    throwArgumentError(argument, "must be a finite number, got " + formatNumber(value));
  }
  const double shifted = value + 0.5;
  const double truncated = std::trunc(shifted);
  // Tested after truncation, since casting an out-of-range double to int is undefined:
  // 2147483647.4 still gives 2147483647, 2147483647.5 throws. NaN would pass both comparisons, so
  // the finite check must come first.
  if (truncated > static_cast<double>(std::numeric_limits<int>::max()) ||
      truncated < static_cast<double>(std::numeric_limits<int>::min())) {
    throwArgumentError(argument, "is out of the integer range, got " + formatNumber(value));
  }
  return static_cast<int>(truncated);
}

float convertSingleParameter(double value) { return static_cast<float>(value); }

}  // namespace quorvel
