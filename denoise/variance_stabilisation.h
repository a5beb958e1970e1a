#pragma once

namespace quorvel {

// Poisson-Gaussian noise of one channel: a value z of clean value y has
// var(z | y) = gain * y + readSigma^2 (photon counts of `gain` units each
// plus Gaussian read noise), in the units the values are in.
struct SensorNoise {
  double gain = 0.0;
  double readSigma = 0.0;
};

// The generalised Anscombe transform: 2 sqrt(z / gain + 3/8 + (readSigma /
// gain)^2), whose noise has about unit variance; 0 where the root's argument
// is not positive (below the transform's domain).
double stabilise(double value, const SensorNoise& noise);

// The unbiased inverse: the clean value y whose noisy values stabilise to
// `stabilised` on average (closed-form approximation, see
// variance_stabilisation.md); 0 at and below the stabilised value of zero
// counts. Non-decreasing.
double unstabilise(double stabilised, const SensorNoise& noise);

// The algebraic inverse of stabilise, biased at low counts (for comparison).
double algebraicUnstabilise(double stabilised, const SensorNoise& noise);

// Throws ArgumentError naming `argument` unless gain is positive and finite
// and readSigma finite and not negative.
void checkSensorNoise(const SensorNoise& noise, const char* argument);

}  // namespace quorvel
