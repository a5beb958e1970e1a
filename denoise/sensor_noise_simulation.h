#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "denoise/image_utils.h"
#include "denoise/variance_stabilisation.h"

namespace quorvel {

// Poisson-Gaussian noise on clean values (units of the values): gain times
// a Poisson count of mean max(y, 0) / gain, plus Gaussian read noise;
// unclipped. The same seed gives the same noise with the same standard
// library.
std::vector<double> addSensorNoise(std::span<const double> clean, const SensorNoise& noise, std::uint64_t seed);

// A clean image without texture for measuring the noise model's estimate:
// a ramp from black to white across the columns, a gentle wave down the
// rows (shifted per channel), clipped to [0, 1].
PlanarImage sensorNoiseRamp(int rows, int cols, int channels);

}  // namespace quorvel
