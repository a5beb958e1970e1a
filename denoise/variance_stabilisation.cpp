#include "denoise/variance_stabilisation.h"

#include <cmath>
#include <string>

#include "core/argument_error.h"

namespace quorvel {
namespace {

// Every step is one double operation in a fixed order, so that the Octave
// transform pair (quorvel_stabilise.m, quorvel_unstabilise.m) matches bit
// for bit.
double squaredRelativeReadNoise(const SensorNoise& noise) {
  const double r = noise.readSigma / noise.gain;
  return r * r;
}

}  // namespace

double stabilise(double value, const SensorNoise& noise) {
  const double t = value / noise.gain + (0.375 + squaredRelativeReadNoise(noise));
  return t > 0.0 ? 2.0 * std::sqrt(t) : 0.0;
}

double unstabilise(double stabilised, const SensorNoise& noise) {
  const double d = stabilised;
  // 2 sqrt(3/8): zero counts without read noise; the expansion is 0 there
  // and rises above it.
  if (!(d > 2.0 * std::sqrt(0.375))) return 0.0;
  const double d2 = d * d;
  const double d3 = d2 * d;
  const double root = std::sqrt(1.5);
  const double counts = 0.25 * d2 + 0.25 * root / d - 1.375 / d2 + 0.625 * root / d3 - 0.125 -
                        squaredRelativeReadNoise(noise);
  return counts > 0.0 ? counts * noise.gain : 0.0;
}

double algebraicUnstabilise(double stabilised, const SensorNoise& noise) {
  const double counts = 0.25 * stabilised * stabilised - 0.375 - squaredRelativeReadNoise(noise);
  return counts * noise.gain;
}

void checkSensorNoise(const SensorNoise& noise, const char* argument) {
  if (!(std::isfinite(noise.gain) && noise.gain > 0.0)) {
    throwArgumentError(argument, "gain must be positive and finite, got " + formatNumber(noise.gain) +
                                     " (noise without a signal-dependent part: use the gaussian model)");
  }
  if (!(std::isfinite(noise.readSigma) && noise.readSigma >= 0.0)) {
    throwArgumentError(argument, "read-noise sigma must be finite and at least 0, got " +
                                     formatNumber(noise.readSigma));
  }
}

}  // namespace quorvel
