/*
 * Finds the power of two by splitting the maximum into fraction and exponent, without a rounded
 * logarithm.
 */
#include "denoise/value_scale.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

double valueScaleOf(std::span<const double> values, double sigma255) {
  if (values.empty()) return 1.0;
  return valueScaleOfMaximum(*std::max_element(values.begin(), values.end()), sigma255);
}

double valueScaleOfMaximum(double maximum, double sigma255) {
  if (!(maximum > 1.0 + 4.0 * sigma255 / 255.0)) return 1.0;
  int exponent = 0;
  const double fraction = std::frexp(maximum, &exponent);  // maximum = fraction * 2^exponent, fraction in [0.5, 1)
  // A power of two is its own scale: 4 = 0.5 * 2^3 gives 4, while 5 = 0.625 * 2^3 gives 8.
  return std::ldexp(1.0, fraction == 0.5 ? exponent - 1 : exponent);
}

}  // namespace quorvel
